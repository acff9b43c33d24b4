// X_ContentDirectoryJSON: the ContentDirectory vendor-action classes, the JSON writers of the
// read paths and the service's handlers.
#include "control/cdsj.h"

#include <string.h>

#include "av/pav_urn.h"
#include "server/app/digital_media_server.h"
#include "server/cds/pmsd_cds_action.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace pemra::dms::soapclient {

namespace {
// Version handed to the request builders below. The accessor's service URN is made with
// pav_urn_cds(1), so the two have to change together.
constexpr uint32_t kVersion = 1;
}

cds_getsharedfolderlist::cds_getsharedfolderlist()
    : iaction(pmsd_cds_action_name_x_get_shared_folder_list()) {}
pu_bool cds_getsharedfolderlist::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_get_shared_folder_list(&body, kVersion);
}
// On success path_list holds the reply's folder list as one comma-separated string, and it stays
// NULL until then. cdsj_write_shared_folders does the splitting later, so this class knows nothing
// of JSON.
pu_bool cds_getsharedfolderlist::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_get_shared_folder_list_response(body, length, &values, &path_list);
}

cds_getsharedfolderlist2::cds_getsharedfolderlist2()
    : iaction(pmsd_cds_action_name_x_get_shared_folder_list2()) {}
pu_bool cds_getsharedfolderlist2::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_get_shared_folder_list2(&body, kVersion);
}
// Fills two parallel lists: entry i of target_media_class_list belongs to entry i of path_list.
// Nothing here checks that they have the same length; cdsj_write_shared_folders2 does that before
// it pairs them.
pu_bool cds_getsharedfolderlist2::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_get_shared_folder_list2_response(body, length, &values, &path_list,
                                                             &target_media_class_list);
}

// Stores the pointer p and does not copy the text, so the caller's string has to last until
// make_request_body has run. The other actions that take strings work the same way.
cds_sharefolder3::cds_sharefolder3(const char *p, pu_bool persist, uint32_t media_class)
    : iaction(pmsd_cds_action_name_x_share_folder3()),
      path(p),
      persistence(persist),
      target_media_class(media_class) {}
pu_bool cds_sharefolder3::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_share_folder3(&body, kVersion, path, persistence, target_media_class);
}
pu_bool cds_sharefolder3::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_share_folder3_response(body, length, &values);
}

cds_unsharefolder::cds_unsharefolder(const char *p)
    : iaction(pmsd_cds_action_name_x_unshare_folder()), path(p) {}
pu_bool cds_unsharefolder::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_unshare_folder(&body, kVersion, path);
}
// A changing action's reply gives no list to keep, so just the common values are filled. The
// handler needs no more than success or failure, because its own answer has an empty body.
pu_bool cds_unsharefolder::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_unshare_folder_response(body, length, &values);
}

cds_setsharedfolder::cds_setsharedfolder(const char *p, uint32_t media_class)
    : iaction(pmsd_cds_action_name_x_set_shared_folder()),
      path(p),
      target_media_class(media_class) {}
pu_bool cds_setsharedfolder::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_set_shared_folder(&body, kVersion, path, target_media_class);
}
pu_bool cds_setsharedfolder::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_set_shared_folder_response(body, length, &values);
}

cds_syncdirectory::cds_syncdirectory(const char *p)
    : iaction(pmsd_cds_action_name_x_sync_directory()), path(p) {}
pu_bool cds_syncdirectory::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_sync_directory(&body, kVersion, path);
}
pu_bool cds_syncdirectory::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_sync_directory_response(body, length, &values);
}

cds_getsharedfiletypelist::cds_getsharedfiletypelist()
    : iaction(pmsd_cds_action_name_x_get_shared_file_type_list()) {}
pu_bool cds_getsharedfiletypelist::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_get_shared_file_type_list(&body, kVersion);
}
// The extension and MIME type lists run in parallel, as the path and class lists do: position i in
// one goes with position i in the other, and cdsj_write_shared_types relies on it.
pu_bool cds_getsharedfiletypelist::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_get_shared_file_type_list_response(
        body, length, &values, &file_extension_list, &mime_type_list);
}

// Both lists are passed on as the comma-separated text the client sent. They are not split or
// compared here, unlike the lists of the read path.
cds_setsharedfiletypelist::cds_setsharedfiletypelist(const char *extensions, const char *types)
    : iaction(pmsd_cds_action_name_x_set_shared_file_type_list()),
      file_extension_list(extensions),
      mime_type_list(types) {}
pu_bool cds_setsharedfiletypelist::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_set_shared_file_type_list(&body, kVersion, file_extension_list,
                                                     mime_type_list);
}
pu_bool cds_setsharedfiletypelist::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_set_shared_file_type_list_response(body, length, &values);
}

cds_resetsharedfiletypelist::cds_resetsharedfiletypelist()
    : iaction(pmsd_cds_action_name_x_reset_shared_file_type_list()) {}
pu_bool cds_resetsharedfiletypelist::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_reset_shared_file_type_list(&body, kVersion);
}
pu_bool cds_resetsharedfiletypelist::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_reset_shared_file_type_list_response(body, length, &values);
}

cds_removesharedfiletypelist::cds_removesharedfiletypelist(const char *extensions)
    : iaction(pmsd_cds_action_name_x_remove_shared_file_type_list()),
      file_extension_list(extensions) {}
pu_bool cds_removesharedfiletypelist::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_remove_shared_file_type_list(&body, kVersion, file_extension_list);
}
pu_bool cds_removesharedfiletypelist::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_remove_shared_file_type_list_response(body, length, &values);
}

// Differs from cds_removesharedfiletypelist in sending the MIME type list along with the
// extensions, so both strings have to outlive the request.
cds_removesharedfiletypelist2::cds_removesharedfiletypelist2(const char *extensions,
                                                             const char *types)
    : iaction(pmsd_cds_action_name_x_remove_shared_file_type_list2()),
      file_extension_list(extensions),
      mime_type_list(types) {}
pu_bool cds_removesharedfiletypelist2::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_remove_shared_file_type_list2(&body, kVersion, file_extension_list,
                                                         mime_type_list);
}
pu_bool cds_removesharedfiletypelist2::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_remove_shared_file_type_list2_response(body, length, &values);
}

cds_getlanguage::cds_getlanguage() : iaction(pmsd_cds_action_name_x_get_language()) {}
pu_bool cds_getlanguage::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_get_language(&body, kVersion);
}
// The language is a single value and not a list, so it goes to cdsj_write_language without any
// splitting.
pu_bool cds_getlanguage::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_get_language_response(body, length, &values, &language);
}

cds_setlanguage::cds_setlanguage(const char *l)
    : iaction(pmsd_cds_action_name_x_set_language()), language(l) {}
pu_bool cds_setlanguage::make_request_body(pu_uchar_array &body) {
    return pmsd_cds_make_x_set_language(&body, kVersion, language);
}
pu_bool cds_setlanguage::parse_response_body(const char *body, size_t length) {
    return pmsd_cds_parse_x_set_language_response(body, length, &values);
}

}  // namespace pemra::dms::soapclient

namespace pemra::dms::cds {

// Ties the accessor to version 1 of the ContentDirectory type, while service_id names the service
// on the device. The id itself comes from the definition at kDef.
cdsaccessor::cdsaccessor(const char *service_id)
    : json_service_accessor(service_id, pav_urn_cds(1)) {}

}  // namespace pemra::dms::cds

namespace {

using namespace pemra::dms::soapclient;
using pemra::dms::cds::cdsaccessor;

constexpr const char *kTag = "cdsj";

// The comma-separated list split into out.
struct split_list {
    // The array is initialised here and freed in the destructor, so a writer can return false at
    // any point, even between two splits, without cleaning up.
    split_list() { pu_str_array_init(&items); }
    ~split_list() { pu_str_array_free(&items); }
    // A member-by-member copy would share the array's storage and free it twice, so copying is
    // ruled out.
    split_list(const split_list &) = delete;
    split_list &operator=(const split_list &) = delete;
    // A NULL list, which is what an action holds when its reply gave none, counts as a failed
    // split. The read path then reports an error and not an empty array.
    bool split(const char *text) { return text != nullptr && pu_csv_split(text, &items); }
    uint32_t count() const { return pu_array_count(&items.list); }
    const char *at(uint32_t i) const { return pu_str_array_get_pos(&items, i); }
    pu_str_array items;
};

// Keeps NULL away from code that needs a string: a missing list entry is written as an empty JSON
// string, and a missing sharedFolder becomes an empty path for the sync action.
const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Common route of all handlers to the ContentDirectory: takes the job's cdsaccessor, performs the
// action over SOAP and leaves the parsed result in the action object. Pass NULL for fault when the
// UPnP error code makes no difference to the answer, as the read paths and run_action do. The
// accessor type named here has to be the one bound in kDef.
template <class Action>
pu_bool call(json_request *job, Action *action, std::string *fault, const char **status) {
    return json_soap_call<requester>(job, json_accessor<cdsaccessor>(job), action, fault, status);
}

// The read paths.
pu_bool shared_folder_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    cds_getsharedfolderlist action;
    std::string body;
    // The chain stops at the first failure, so no response is written from a half-made body. The
    // writer cannot report a status of its own; the 500 stored on entry is there for that case.
    // The action stays in scope until the body is built, since the writer reads its list pointer.
    return call(job, &action, nullptr, status) &&
           cdsj_write_shared_folders(action.path_list, &body) && json_write_response(job, body);
}

pu_bool shared_folder_get2(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    cds_getsharedfolderlist2 action;
    std::string body;
    if (!call(job, &action, nullptr, status)) return false;
    // This failure is logged because the SOAP call itself succeeded: the reply arrived, but its
    // lists could not be turned into JSON. The writer may have left a partial text in body, which
    // is dropped on return.
    if (!cdsj_write_shared_folders2(action.path_list, action.target_media_class_list, &body)) {
        pu_log_wv(kTag, "the shared-folder lists of %s do not match", CDSJ_TARGET_SERVICE_ID);
        return false;
    }
    return json_write_response(job, body);
}

pu_bool shared_type_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    cds_getsharedfiletypelist action;
    std::string body;
    if (!call(job, &action, nullptr, status)) return false;
    // Reached only after a successful call, so false here means that a list did not split or that
    // the two lengths differ, for example three extensions against two MIME types.
    if (!cdsj_write_shared_types(action.file_extension_list, action.mime_type_list, &body)) {
        pu_log_wv(kTag, "the shared file-type lists of %s do not match", CDSJ_TARGET_SERVICE_ID);
        return false;
    }
    return json_write_response(job, body);
}

pu_bool language_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    cds_getlanguage action;
    std::string body;
    // A reply without a language leaves the pointer NULL, and cdsj_write_language refuses it. The
    // request then fails instead of answering with an empty language.
    return call(job, &action, nullptr, status) && cdsj_write_language(action.language, &body) &&
           json_write_response(job, body);
}

// The write paths. params holds the request's parameters once read.
struct params {
    // Owns the parameter array for the length of a handler. Handlers declare it before their
    // action, so it is destroyed after the action, whose string pointers come from get.
    params() { pu_str_array_init(&list); }
    ~params() { pu_str_array_free(&list); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    // Passes status on to the reader, which is why most handlers return false straight after a
    // failed read without choosing a status themselves.
    bool read(json_request *job, const char **status) {
        return json_read_params(job->request, &list, status);
    }
    // Gives NULL for a parameter that is absent, which the handlers tell apart from one that is
    // present with an empty value.
    const char *get(const char *name) const { return pu_param_get_value_by_name(&list, name); }
    pu_param list;
};

// A folder-changing action: its fault codes have statuses of their own.
template <class Action>
pu_bool run_folder_action(json_request *job, Action *action, const char **status) {
    *status = pu_http_status_internal_server_error();
    std::string fault;
    // The fault code is looked up only after a failed call. With fault "801" the status becomes
    // "481"; with an unlisted code, or an empty string because no fault came back, the lookup
    // gives NULL and the status set by then is kept.
    if (!call(job, action, &fault, status)) {
        const char *mapped = cdsj_folder_fault_status(fault.c_str());
        if (mapped != nullptr) *status = mapped;
        return false;
    }
    return json_write_response(job, "");
}

// For changing actions whose fault codes have no statuses of their own: file types and language.
// Folder changes go through run_folder_action instead.
template <class Action>
pu_bool run_action(json_request *job, Action *action, const char **status) {
    *status = pu_http_status_internal_server_error();
    return call(job, action, nullptr, status) && json_write_response(job, "");
}

pu_bool shared_folder_add(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *folder = p.get("sharedFolder");
    const char *media = p.get("mediaType");
    uint32_t media_type = CDSJ_DEFAULT_MEDIA_TYPE;
    // The scan runs only when mediaType was sent, so an absent one keeps the default of 7. One
    // that is sent but malformed or empty is refused with 400 and does not fall back to the
    // default.
    if (folder == nullptr || (media != nullptr && !cdsj_scan_media_type(media, &media_type))) {
        *status = pu_http_status_bad_request();
        return false;
    }
    // The false is the persistence argument: it is fixed here, and no request parameter can change
    // it.
    cds_sharefolder3 action(folder, false, media_type);
    return run_folder_action(job, &action, status);
}

pu_bool shared_folder_del(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *folder = p.get("sharedFolder");
    if (folder == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    // The folder text goes to the action as received; this handler checks that it is present and
    // leaves the judgement of the path to the ContentDirectory, whose fault code run_folder_action
    // translates.
    cds_unsharefolder action(folder);
    return run_folder_action(job, &action, status);
}

pu_bool shared_folder_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *folder = p.get("sharedFolder");
    const char *media = p.get("mediaType");
    uint32_t media_type = 0;
    // Unlike shared_folder_add, mediaType is required here, because changing an existing share has
    // no default to fall back on. The initial 0 is never sent: the action is reached only after a
    // successful scan has replaced it.
    if (folder == nullptr || media == nullptr || !cdsj_scan_media_type(media, &media_type)) {
        *status = pu_http_status_bad_request();
        return false;
    }
    cds_setsharedfolder action(folder, media_type);
    return run_folder_action(job, &action, status);
}

// Runs also without parameters: an empty Path is the ContentDirectory's to interpret.
pu_bool shared_folder_sync(json_request *job, const char **status) {
    params p;
    // The read's status goes into a local variable, so a failure that is to be ignored leaves the
    // caller's status alone. It starts as NULL and is tested before strcmp, which must not be
    // given NULL.
    const char *why = nullptr;
    if (!p.read(job, &why) && why != nullptr &&
        strcmp(why, pu_http_status_request_entity_too_large()) == 0) {
        *status = why;
        return false;
    }
    // After a read failure other than "too large" the lookup still runs on the initialised list;
    // when it finds no sharedFolder, the action gets an empty path.
    cds_syncdirectory action(text_or_empty(p.get("sharedFolder")));
    return run_folder_action(job, &action, status);
}

pu_bool shared_type_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *extensions = p.get("extensions");
    const char *types = p.get("mimeTypes");
    // Both parameters have to be present, but an empty value passes this test and goes to the
    // action unchanged.
    if (extensions == nullptr || types == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    cds_setsharedfiletypelist action(extensions, types);
    return run_action(job, &action, status);
}

// Reads no parameters, so whatever the request carries has no effect on the reset.
pu_bool shared_type_reset(json_request *job, const char **status) {
    cds_resetsharedfiletypelist action;
    return run_action(job, &action, status);
}

pu_bool shared_type_del(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *extensions = p.get("extensions");
    if (extensions == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    // Sends extensions alone. A client that wants to name the MIME types as well uses
    // shared_type_del2, which requires both parameters.
    cds_removesharedfiletypelist action(extensions);
    return run_action(job, &action, status);
}

pu_bool shared_type_del2(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *extensions = p.get("extensions");
    const char *types = p.get("mimeTypes");
    if (extensions == nullptr || types == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    cds_removesharedfiletypelist2 action(extensions, types);
    return run_action(job, &action, status);
}

pu_bool language_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *language = p.get("language");
    if (language == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    // The language text is not compared with any list of known languages here; whether it is
    // accepted is decided by the action's result.
    cds_setlanguage action(language);
    return run_action(job, &action, status);
}

// In the order they are tried; every path is kept to the box itself.
const json_path kPaths[] = {
    {"shared_folder/get", 1, 0, shared_folder_get},
    {"shared_folder/get2", 1, 0, shared_folder_get2},
    {"shared_folder/add", 1, 1, shared_folder_add},
    {"shared_folder/del", 1, 1, shared_folder_del},
    {"shared_folder/set", 1, 1, shared_folder_set},
    {"shared_folder/sync", 1, 1, shared_folder_sync},
    {"shared_type/get", 1, 0, shared_type_get},
    {"shared_type/set", 1, 1, shared_type_set},
    {"shared_type/reset", 1, 1, shared_type_reset},
    {"shared_type/del", 1, 1, shared_type_del},
    {"shared_type/del2", 1, 1, shared_type_del2},
    {"language/get", 1, 0, language_get},
    {"language/set", 1, 1, language_set},
};

// Joins the path table, the target service id and the accessor type for the shared JSON service
// code. The row count is computed from kPaths, so a new path needs a new row and nothing else
// here.
const json_service_def kDef = {kTag, CDSJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), json_binding_of<cdsaccessor>()};

// Start-up step handed out through query_interface. It gives the instance kDef, and through it the
// handlers in kPaths.
pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

pu_bool cdsj_scan_media_type(const char *text, uint32_t *out) {
    // An empty text has to be refused first: the test below compares the characters read with the
    // length, and zero read out of zero would pass as a number.
    if (text == nullptr || *text == '\0') return false;
    uint32_t value = 0;
    // Requires the number to take up the whole text. "7" reads one character of one and passes,
    // while "7x" has a character left over and fails. The output is written only on success, so a
    // caller's default survives a failure.
    if (pu_str_scan_uint32(text, &value) != strlen(text)) return false;
    *out = value;
    return true;
}

const char *cdsj_folder_fault_status(const char *error_code) {
    static const struct {
        const char *code;
        const char *status;
    } kMap[] = {{"800", "480"}, {"801", "481"}, {"810", "482"}, {"820", "484"}};
    if (error_code == nullptr) return nullptr;
    // Codes are compared as whole strings, so "80" or "8001" match nothing. The statuses are
    // string literals, so the returned pointer stays valid after the call.
    for (const auto &m : kMap) {
        if (strcmp(error_code, m.code) == 0) return m.status;
    }
    return nullptr;
}

pu_bool cdsj_write_shared_folders(const char *path_list, std::string *out) {
    split_list paths;
    if (!paths.split(path_list)) return false;
    *out = "{\"sharedFolders\": [";
    // The comma goes before each entry but the first, which leaves none trailing. The list "a,b"
    // gives {"sharedFolders": ["a","b"]}, and a list with no entries gives an empty array.
    for (uint32_t i = 0; i < paths.count(); ++i) {
        if (i > 0) out->push_back(',');
        json_write_string(out, text_or_empty(paths.at(i)));
    }
    *out += "]}";
    return true;
}

pu_bool cdsj_write_shared_folders2(const char *path_list, const char *target_media_class_list,
                                   std::string *out) {
    split_list paths;
    split_list classes;
    // Lengths are compared before anything is written, since the loop uses one index for both
    // lists. Paths "a,b" with classes "7,1" pair as a with 7 and b with 1; with the single class
    // "7" the call fails.
    if (!paths.split(path_list) || !classes.split(target_media_class_list) ||
        paths.count() != classes.count()) {
        return false;
    }
    *out = "{\"sharedFolders\": [";
    for (uint32_t i = 0; i < paths.count(); ++i) {
        uint32_t media_class = 0;
        // A bad class fails the whole call, not just its row, and by then out already holds the
        // start of the text. Callers must use out only when the result is true. Writing the parsed
        // number, and not the reply's text, keeps the unquoted JSON value a plain decimal.
        if (!cdsj_scan_media_type(classes.at(i), &media_class)) return false;
        if (i > 0) out->push_back(',');
        *out += "{\"path\":";
        json_write_string(out, text_or_empty(paths.at(i)));
        *out += ",\"mediaType\":" + std::to_string(media_class) + "}";
    }
    *out += "]}";
    return true;
}

pu_bool cdsj_write_shared_types(const char *file_extension_list, const char *mime_type_list,
                                std::string *out) {
    split_list extensions;
    split_list types;
    // An extension without its MIME type, or the reverse, cannot be expressed in the output, so
    // lists of unequal length are refused before out is touched.
    if (!extensions.split(file_extension_list) || !types.split(mime_type_list) ||
        extensions.count() != types.count()) {
        return false;
    }
    *out = "{\"sharedTypes\": [";
    for (uint32_t i = 0; i < extensions.count(); ++i) {
        if (i > 0) out->push_back(',');
        *out += "{\"extension\":";
        json_write_string(out, text_or_empty(extensions.at(i)));
        *out += ",\"mimeType\":";
        json_write_string(out, text_or_empty(types.at(i)));
        out->push_back('}');
    }
    *out += "]}";
    return true;
}

pu_bool cdsj_write_language(const char *language, std::string *out) {
    // NULL means that no language was obtained and fails; an empty string is a value and is
    // written as "".
    if (language == nullptr) return false;
    *out = "{\"language\":";
    json_write_string(out, language);
    out->push_back('}');
    return true;
}

pupnp_query_interface cdsj_get_query_interface(void) {
    return query_interface;
}

pu_bool cdsj_register_service(digital_media_server *server) {
    // Static, so that the descriptor outlasts this call. It pairs this service's own id with
    // query_interface; the ContentDirectory id in kDef is the service being called, not the one
    // being registered.
    static const pupnp_dvc_service_interface service = {CDSJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", CDSJ_SERVICE_ID);
        return false;
    }
    return true;
}
