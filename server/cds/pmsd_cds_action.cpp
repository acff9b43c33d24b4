// The vendor ContentDirectory action codecs: one table row per action, written and read by the
// AV vocabulary's action machinery so that the vendor actions share the standard actions'
// envelope rules.
#include "server/cds/pmsd_cds_action.h"

#include "av/pav_cds_action_private.h"
#include "av/pav_urn.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_str.h"

namespace {

// Standard C++ does not allow an array of length zero, so this one holds a single dummy entry that
// gives kEmpty an address to start from.
constexpr const char *kNone[] = {""};
// The explicit length of 0 keeps the dummy entry out of the span, so a loop over kEmpty makes no
// pass. A span over the whole array would have length 1 and would turn an action without arguments
// into one with a single argument.
constexpr std::span<const char *const> kEmpty(kNone, 0);

// Arrays defined this way have static storage, so the spans in the table rows stay valid for the
// whole run. Their order matters: makers and parsers pass values and targets without names, so the
// first value belongs to the first name, the second to the second. An array may serve either
// direction: kPath is the request of x_share_folder and the response of
// x_get_default_upload_directory.
#define ARGS(name, ...) constexpr const char *name[] = {__VA_ARGS__};
ARGS(kUploadProfiles, "UploadProfiles")
ARGS(kSupportedUploadProfiles, "SupportedUploadProfiles")
ARGS(kPath, "Path")
ARGS(kShare3, "Path", "Persistence", "TargetMediaClass")
ARGS(kSetShared, "Path", "TargetMediaClass")
ARGS(kPathList, "PathList")
ARGS(kPathList2, "PathList", "TargetMediaClassList")
ARGS(kTypes, "FileExtensionList", "MimeTypeList")
ARGS(kExtensions, "FileExtensionList")
ARGS(kLanguage, "Language")
ARGS(kSyncStatus, "Status", "Path", "Progress")
#undef ARGS

template <size_t N>
constexpr pav_action_spec row(const char *name, const char *const (&in)[N]) {
    // N is deduced from the array, so the request count cannot drift from the names: with kShare3
    // it is 3. The response side is kEmpty, which is why EMPTY_RESPONSE can pass an empty list for
    // actions built by this form.
    return {name, in, N, kEmpty};
}
template <size_t N, size_t M>
constexpr pav_action_spec row(const char *name, const char *const (&in)[N],
                              const char *const (&out)[M]) {
    // The separate count covers the request only, which fits the rule that a request has a minimum
    // number of arguments and a response has none. M is deduced just so that a name array of any
    // length is accepted.
    return {name, in, N, out};
}
constexpr pav_action_spec row(const char *name) {
    // With a count of 0, a request that carries no arguments already meets the minimum.
    return {name, kEmpty, 0, kEmpty};
}
// A separate function name is needed here: a response-only row takes the same parameters as a
// request-only one, a name and one array, so a template called row with this signature would be a
// redefinition of the first.
template <size_t M>
constexpr pav_action_spec row_out(const char *name, const char *const (&out)[M]) {
    // The names go into the last member and the request count stays 0. Swapping the two sides
    // would still compile, but would make the request demand arguments that EMPTY_REQUEST does not
    // supply.
    return {name, kEmpty, 0, out};
}

// The macros further down reach these constants by pasting k_ in front of the action, so
// NAME(x_share_folder) reads k_x_share_folder. A constant and its action must therefore be renamed
// together. This row is the only one with arguments in both directions.
const pav_action_spec k_x_get_dlna_upload_profiles =
    row("X_GetDLNAUploadProfiles", kUploadProfiles, kSupportedUploadProfiles);
const pav_action_spec k_x_share_folder = row("X_ShareFolder", kPath);
const pav_action_spec k_x_share_folder2 = row("X_ShareFolder2", kPath);
// The maker and the parser of this action list their values in the order of kShare3: path,
// persistence, media class. A change to that array has to be repeated in both.
const pav_action_spec k_x_share_folder3 = row("X_ShareFolder3", kShare3);
const pav_action_spec k_x_unshare_folder = row("X_UnshareFolder", kPath);
const pav_action_spec k_x_unshare_folder2 = row("X_UnshareFolder2", kPath);
const pav_action_spec k_x_get_shared_folder_list = row_out("X_GetSharedFolderList", kPathList);
// The second variant has its own row because its response adds a list; the first one keeps its
// single argument.
const pav_action_spec k_x_get_shared_folder_list2 = row_out("X_GetSharedFolderList2", kPathList2);
const pav_action_spec k_x_set_shared_folder = row("X_SetSharedFolder", kSetShared);
// kTypes is shared by three rows: the request here and in X_RemoveSharedFileTypeList2, and the
// response in X_GetSharedFileTypeList. Editing the array changes the envelopes of all three.
const pav_action_spec k_x_set_shared_file_type_list = row("X_SetSharedFileTypeList", kTypes);
// This variant takes extensions without MIME types, so its functions are written out by hand below
// instead of coming from TYPES_ACTION.
const pav_action_spec k_x_remove_shared_file_type_list =
    row("X_RemoveSharedFileTypeList", kExtensions);
const pav_action_spec k_x_remove_shared_file_type_list2 =
    row("X_RemoveSharedFileTypeList2", kTypes);
const pav_action_spec k_x_get_shared_file_type_list = row_out("X_GetSharedFileTypeList", kTypes);
const pav_action_spec k_x_reset_shared_file_type_list = row("X_ResetSharedFileTypeList");
const pav_action_spec k_x_sync_directory = row("X_SyncDirectory", kPath);
const pav_action_spec k_x_set_language = row("X_SetLanguage", kLanguage);
const pav_action_spec k_x_get_language = row_out("X_GetLanguage", kLanguage);
const pav_action_spec k_x_sync_suspend = row("X_SyncSuspend");
const pav_action_spec k_x_sync_resume = row("X_SyncResume");
// Path comes second here, after Status, so the shared first position that Path has in the folder
// actions does not apply.
const pav_action_spec k_x_sync_status = row_out("X_SyncStatus", kSyncStatus);
const pav_action_spec k_x_get_default_upload_directory =
    row_out("X_GetDefaultUploadDirectory", kPath);
const pav_action_spec k_x_set_default_upload_directory = row("X_SetDefaultUploadDirectory", kPath);

// Common end of the makers in this file: it turns the version into a service type name and the
// pointer result into a success flag. The response flag selects which of the two name lists of the
// row the values are matched with, so the values must fit that side in number and order.
pu_bool make(pu_uchar_array *body, uint32_t version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    // Versions above 3 are folded to 0 before the cast, so 2 stays 2, while 4 and 4294967295 both
    // become 0. Without the test the largest values could turn into negative ints, the last one
    // into -1. Version 0 passes through as 0, so it ends up in the same case as the too large
    // ones.
    const int v = version > 3 ? 0 : static_cast<int>(version);
    return pav_action_make(body, pav_urn_cds(v), spec, response, values) != nullptr;
}

// Common end of the parsers in this file. The targets are pointers to the caller's variables, and
// their types tell the action machinery whether to deliver text or a number. Text results point
// into params, so the caller must keep that list alive and unchanged while using them.
pu_bool parse(const char *body, size_t length, pu_param *params, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets) {
    // A null body is refused before the list or a target is handed on, so params and the outputs
    // keep their earlier contents in this case.
    if (body == nullptr) return false;
    return pav_action_parse(body, length, params, spec, response, targets);
}

// Both results are string literals, so the pointer can be put in a value list without a buffer or
// an owner.
const char *bool_text(pu_bool value) {
    return value ? "1" : "0";
}

}  // namespace

// The returned text is the literal in the static table row, so it must not be freed and stays
// valid for the whole run. NAME(x_sync_status), for example, defines
// pmsd_cds_action_name_x_sync_status, which returns "X_SyncStatus".
#define NAME(action)                                  \
    const char *pmsd_cds_action_name_##action(void) { \
        return k_##action.name;                       \
    }

// Request and response without arguments.
#define EMPTY_REQUEST(action)                                                            \
    pu_bool pmsd_cds_make_##action(pu_uchar_array *body, uint32_t version) {             \
        return make(body, version, k_##action, false, {});                               \
    }                                                                                    \
    pu_bool pmsd_cds_parse_##action(const char *body, size_t length, pu_param *params) { \
        return parse(body, length, params, k_##action, false, {});                       \
    }
// The flag is true here, which selects the response names of the row. The empty value list is
// right only for rows whose response side is kEmpty; an action that gains a response argument must
// leave this macro and get its own pair of functions.
#define EMPTY_RESPONSE(action)                                                          \
    pu_bool pmsd_cds_make_##action##_response(pu_uchar_array *body, uint32_t version) { \
        return make(body, version, k_##action, true, {});                               \
    }                                                                                   \
    pu_bool pmsd_cds_parse_##action##_response(const char *body, size_t length,         \
                                               pu_param *params) {                      \
        return parse(body, length, params, k_##action, true, {});                       \
    }
// The same word path has two roles: in the maker it is the text to write, in the parser the
// address of the pointer that receives the text. Rows used with this macro must have exactly one
// request argument.
#define PATH_REQUEST(action)                                                                   \
    pu_bool pmsd_cds_make_##action(pu_uchar_array *body, uint32_t version, const char *path) { \
        return make(body, version, k_##action, false, {path});                                 \
    }                                                                                          \
    pu_bool pmsd_cds_parse_##action(const char *body, size_t length, pu_param *params,         \
                                    const char **path) {                                       \
        return parse(body, length, params, k_##action, false, {path});                         \
    }

// These functions are written by hand because no macro covers an action with arguments both ways.
// Their signatures must match the header exactly: a different parameter list would compile as a
// new overload and leave the declared function undefined at link time.
NAME(x_get_dlna_upload_profiles)
pu_bool pmsd_cds_make_x_get_dlna_upload_profiles(pu_uchar_array *body, uint32_t version,
                                                 const char *upload_profiles) {
    return make(body, version, k_x_get_dlna_upload_profiles, false, {upload_profiles});
}
pu_bool pmsd_cds_parse_x_get_dlna_upload_profiles(const char *body, size_t length, pu_param *params,
                                                  const char **upload_profiles) {
    // The flag false matches the text against UploadProfiles, the request side of the row; the
    // response parser below uses the same row with true and looks for SupportedUploadProfiles.
    return parse(body, length, params, k_x_get_dlna_upload_profiles, false, {upload_profiles});
}
pu_bool pmsd_cds_make_x_get_dlna_upload_profiles_response(pu_uchar_array *body, uint32_t version,
                                                          const char *supported_upload_profiles) {
    return make(body, version, k_x_get_dlna_upload_profiles, true, {supported_upload_profiles});
}
pu_bool pmsd_cds_parse_x_get_dlna_upload_profiles_response(const char *body, size_t length,
                                                           pu_param *params,
                                                           const char **supported_upload_profiles) {
    return parse(body, length, params, k_x_get_dlna_upload_profiles, true,
                 {supported_upload_profiles});
}

// One use yields the five functions of an action: the name getter, the request pair and the
// response pair.
#define PATH_ACTION(action) NAME(action) PATH_REQUEST(action) EMPTY_RESPONSE(action)
// Adding an action to this group takes three steps: a table row named k_ plus the action, a line
// here, and a line in the matching group of the header.
PATH_ACTION(x_share_folder)
PATH_ACTION(x_share_folder2)
PATH_ACTION(x_unshare_folder)
PATH_ACTION(x_unshare_folder2)
PATH_ACTION(x_sync_directory)
PATH_ACTION(x_set_default_upload_directory)

#define EMPTY_ACTION(action) NAME(action) EMPTY_REQUEST(action) EMPTY_RESPONSE(action)
EMPTY_ACTION(x_reset_shared_file_type_list)
EMPTY_ACTION(x_sync_suspend)
EMPTY_ACTION(x_sync_resume)

NAME(x_share_folder3)
pu_bool pmsd_cds_make_x_share_folder3(pu_uchar_array *body, uint32_t version, const char *path,
                                      pu_bool persistence, uint32_t target_media_class) {
    // Persistence is turned into text first, while the class is passed as a number. With path
    // "/a", true and 2 the arguments are Path "/a", Persistence "1" and TargetMediaClass "2".
    return make(body, version, k_x_share_folder3, false,
                {path, bool_text(persistence), target_media_class});
}
// Works in two stages, since the boolean is read from the envelope as text and converted
// afterwards. The result is true only if both stages succeed.
pu_bool pmsd_cds_parse_x_share_folder3(const char *body, size_t length, pu_param *params,
                                       const char **path, pu_bool *persistence,
                                       uint32_t *target_media_class) {
    const char *text = nullptr;
    // &text stands in the place of Persistence, the second name of kShare3, so that the raw text
    // is fetched together with the other two arguments.
    if (!parse(body, length, params, k_x_share_folder3, false, {path, &text, target_media_class})) {
        return false;
    }
    // The scan writes to a local variable so that the caller's flag is changed only after the text
    // has been accepted.
    pu_bool value = false;
    // A text such as "maybe" fails here although the envelope itself was parsed. By then path and
    // target_media_class may already have been written, so a caller must not take their change as
    // a sign of success.
    if (!pupnp_boolean_scan(text, &value)) return false;
    // A caller that has no use for the flag may pass null. The text is still checked, so an
    // unreadable boolean fails the call in that case too.
    if (persistence != nullptr) *persistence = value;
    return true;
}
EMPTY_RESPONSE(x_share_folder3)

NAME(x_set_shared_folder)
pu_bool pmsd_cds_make_x_set_shared_folder(pu_uchar_array *body, uint32_t version, const char *path,
                                          uint32_t target_media_class) {
    return make(body, version, k_x_set_shared_folder, false, {path, target_media_class});
}
pu_bool pmsd_cds_parse_x_set_shared_folder(const char *body, size_t length, pu_param *params,
                                           const char **path, uint32_t *target_media_class) {
    // target_media_class is already a pointer and goes in as a number target, so no second
    // conversion stage is needed as it is for the boolean of x_share_folder3.
    return parse(body, length, params, k_x_set_shared_folder, false, {path, target_media_class});
}
EMPTY_RESPONSE(x_set_shared_folder)

NAME(x_get_shared_folder_list)
EMPTY_REQUEST(x_get_shared_folder_list)
pu_bool pmsd_cds_make_x_get_shared_folder_list_response(pu_uchar_array *body, uint32_t version,
                                                        const char *path_list) {
    // The list travels as one text argument; this layer neither builds it from single paths nor
    // splits it.
    return make(body, version, k_x_get_shared_folder_list, true, {path_list});
}
pu_bool pmsd_cds_parse_x_get_shared_folder_list_response(const char *body, size_t length,
                                                         pu_param *params, const char **path_list) {
    return parse(body, length, params, k_x_get_shared_folder_list, true, {path_list});
}

NAME(x_get_shared_folder_list2)
EMPTY_REQUEST(x_get_shared_folder_list2)
pu_bool pmsd_cds_make_x_get_shared_folder_list2_response(pu_uchar_array *body, uint32_t version,
                                                         const char *path_list,
                                                         const char *target_media_class_list) {
    // The two lists are separate arguments and are not compared with each other here. Their order
    // must follow kPathList2, since both are plain text and a swap would not be caught by the
    // compiler.
    return make(body, version, k_x_get_shared_folder_list2, true,
                {path_list, target_media_class_list});
}
pu_bool pmsd_cds_parse_x_get_shared_folder_list2_response(const char *body, size_t length,
                                                          pu_param *params, const char **path_list,
                                                          const char **target_media_class_list) {
    return parse(body, length, params, k_x_get_shared_folder_list2, true,
                 {path_list, target_media_class_list});
}

NAME(x_get_shared_file_type_list)
EMPTY_REQUEST(x_get_shared_file_type_list)
pu_bool pmsd_cds_make_x_get_shared_file_type_list_response(pu_uchar_array *body, uint32_t version,
                                                           const char *file_extension_list,
                                                           const char *mime_type_list) {
    return make(body, version, k_x_get_shared_file_type_list, true,
                {file_extension_list, mime_type_list});
}
pu_bool pmsd_cds_parse_x_get_shared_file_type_list_response(const char *body, size_t length,
                                                            pu_param *params,
                                                            const char **file_extension_list,
                                                            const char **mime_type_list) {
    // Both targets have the same type, so only their order ties them to FileExtensionList and
    // MimeTypeList.
    return parse(body, length, params, k_x_get_shared_file_type_list, true,
                 {file_extension_list, mime_type_list});
}

NAME(x_get_language)
EMPTY_REQUEST(x_get_language)
pu_bool pmsd_cds_make_x_get_language_response(pu_uchar_array *body, uint32_t version,
                                              const char *language) {
    return make(body, version, k_x_get_language, true, {language});
}
pu_bool pmsd_cds_parse_x_get_language_response(const char *body, size_t length, pu_param *params,
                                               const char **language) {
    return parse(body, length, params, k_x_get_language, true, {language});
}

NAME(x_get_default_upload_directory)
EMPTY_REQUEST(x_get_default_upload_directory)
pu_bool pmsd_cds_make_x_get_default_upload_directory_response(pu_uchar_array *body,
                                                              uint32_t version, const char *path) {
    return make(body, version, k_x_get_default_upload_directory, true, {path});
}
pu_bool pmsd_cds_parse_x_get_default_upload_directory_response(const char *body, size_t length,
                                                               pu_param *params,
                                                               const char **path) {
    return parse(body, length, params, k_x_get_default_upload_directory, true, {path});
}

NAME(x_sync_status)
EMPTY_REQUEST(x_sync_status)
pu_bool pmsd_cds_make_x_sync_status_response(pu_uchar_array *body, uint32_t version,
                                             const char *status, const char *path,
                                             int32_t progress) {
    // progress is signed, unlike the unsigned media class of the folder actions, so the maker's
    // value and the parser's target both have to stay int32_t.
    return make(body, version, k_x_sync_status, true, {status, path, progress});
}
pu_bool pmsd_cds_parse_x_sync_status_response(const char *body, size_t length, pu_param *params,
                                              const char **status, const char **path,
                                              int32_t *progress) {
    return parse(body, length, params, k_x_sync_status, true, {status, path, progress});
}

// Covers requests with exactly the two lists of kTypes and an empty response.
// X_GetSharedFileTypeList uses the same names but carries them in its response, so it cannot use
// this macro.
#define TYPES_ACTION(action)                                                                      \
    NAME(action)                                                                                  \
    pu_bool pmsd_cds_make_##action(pu_uchar_array *body, uint32_t version,                        \
                                   const char *file_extension_list, const char *mime_type_list) { \
        return make(body, version, k_##action, false, {file_extension_list, mime_type_list});     \
    }                                                                                             \
    pu_bool pmsd_cds_parse_##action(const char *body, size_t length, pu_param *params,            \
                                    const char **file_extension_list,                             \
                                    const char **mime_type_list) {                                \
        return parse(body, length, params, k_##action, false,                                     \
                     {file_extension_list, mime_type_list});                                      \
    }                                                                                             \
    EMPTY_RESPONSE(action)
TYPES_ACTION(x_set_shared_file_type_list)
TYPES_ACTION(x_remove_shared_file_type_list2)

NAME(x_remove_shared_file_type_list)
pu_bool pmsd_cds_make_x_remove_shared_file_type_list(pu_uchar_array *body, uint32_t version,
                                                     const char *file_extension_list) {
    return make(body, version, k_x_remove_shared_file_type_list, false, {file_extension_list});
}
pu_bool pmsd_cds_parse_x_remove_shared_file_type_list(const char *body, size_t length,
                                                      pu_param *params,
                                                      const char **file_extension_list) {
    // Only the extension list is looked for; the row has a request count of 1, against 2 for
    // x_remove_shared_file_type_list2.
    return parse(body, length, params, k_x_remove_shared_file_type_list, false,
                 {file_extension_list});
}
EMPTY_RESPONSE(x_remove_shared_file_type_list)

NAME(x_set_language)
pu_bool pmsd_cds_make_x_set_language(pu_uchar_array *body, uint32_t version, const char *language) {
    return make(body, version, k_x_set_language, false, {language});
}
pu_bool pmsd_cds_parse_x_set_language(const char *body, size_t length, pu_param *params,
                                      const char **language) {
    // The getter's response parser makes the same call with the other row and the flag true,
    // because kLanguage is the request here and the response there.
    return parse(body, length, params, k_x_set_language, false, {language});
}
EMPTY_RESPONSE(x_set_language)

#define STATE_VARIABLE(getter, text)                                       \
    const char *pmsd_cds_state_variable_name_x_a_arg_type_##getter(void) { \
        return text;                                                       \
    }
STATE_VARIABLE(upload_profiles, "X_A_ARG_Type_UploadProfiles")
STATE_VARIABLE(supported_upload_profiles, "X_A_ARG_Type_SupportedUploadProfiles")
STATE_VARIABLE(path, "X_A_ARG_TYPE_Path")
STATE_VARIABLE(persistence, "X_A_ARG_TYPE_Persistence")
STATE_VARIABLE(path_list, "X_A_ARG_TYPE_PathList")
STATE_VARIABLE(target_media_class, "X_A_ARG_TYPE_TargetMediaClass")
STATE_VARIABLE(target_media_class_list, "X_A_ARG_TYPE_TargetMediaClassList")
STATE_VARIABLE(file_extension_list, "X_A_ARG_TYPE_FileExtensionList")
STATE_VARIABLE(mime_type_list, "X_A_ARG_TYPE_MimeTypeList")
STATE_VARIABLE(language, "X_A_ARG_TYPE_Language")
STATE_VARIABLE(sync_status, "X_A_ARG_TYPE_SyncStatus")
STATE_VARIABLE(sync_path, "X_A_ARG_TYPE_SyncPath")
STATE_VARIABLE(sync_progress, "X_A_ARG_TYPE_SyncProgress")
