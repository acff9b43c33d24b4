// The vendor ContentDirectory actions: shared folders, shared file types, synchronisation, the
// content language, the default upload folder and the accepted upload profiles. Every action
// but X_GetDLNAUploadProfiles changes or reveals the box's setup and is answered only to the
// box itself (401 otherwise); the work is the synchroniser's, the crawler's, the resource
// strings' or the upload directory manager's, whose vendor codes (801, 810, 811, 820) pass on.
//
// X_SetLanguage retitles the category containers in place and keeps the content database, so
// client edits, upload metadata and play counts survive a language change.
#include <string.h>

#include <string>

#include "crawler/pcrawler_fs.h"
#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "server/sync/fs_sync.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"

namespace {

// Log tag for this file's messages; cds_write.cpp uses the same text, so the lines of both files
// appear under one tag.
constexpr const char *kTag = "pmsd_cds_entity";
constexpr const char *kFailed = "501";

// Returns false so that a caller can end in one expression, as in "return ok || fail(...)". A null
// code becomes 501, which lets callers hand over whatever an operation left behind: "811" stays
// "811", while an operation that failed without naming a reason is answered with 501.
bool fail(const char **error_code, const char *code) {
    *error_code = code != nullptr ? code : kFailed;
    return false;
}

// The local check every vendor action but the upload profiles makes first.
bool local(pupnp_dvc_service_instance *instance, const cds_request *request,
           const char **error_code) {
    // The array is not set up here and is freed on both paths, so cds_get_interfaces has to leave
    // it in a state pu_array_free accepts even when it returns false. The list is fetched again
    // for each action, and a list that cannot be read gives 501, not 401.
    pu_array interfaces;
    if (!cds_get_interfaces(instance, &interfaces)) {
        pu_array_free(&interfaces);
        return fail(error_code, kFailed);
    }
    // The verdict is stored first because the check reads the interface list that the next line
    // frees.
    const bool ok = cds_is_local_request(request, &interfaces);
    pu_array_free(&interfaces);
    return ok || fail(error_code, "401");
}

// Gives the synchroniser its own type back at each use. The result can be null, so the actions
// test it and answer 501; refresh_types alone skips the test, because its callers have just used
// the synchroniser.
fs_sync *sync_of() {
    return static_cast<fs_sync *>(g_cds.fs_synchronizer);
}
// The crawler counterpart of sync_of. It can be null too, and the synchronisation actions test it
// before each call.
pcrawler_fs *crawler_of() {
    return static_cast<pcrawler_fs *>(g_cds.crawler);
}

// After a file-type change: SourceProtocolInfo and the upload profiles follow the types.
void refresh_types() {
    // Nothing is returned: when the type list cannot be read, the protocol info and the profiles
    // keep their earlier values, and the action that changed the types still reports success.
    pu_str_array types;
    pu_str_array_init(&types);
    if (sync_of()->ops.get_shared_mime_types(sync_of(), &types)) {
        cds_update_source_protocol_info(&types);
        // The upload profiles are refreshed only while uploads are possible; the source protocol
        // info above follows the types in either case.
        if (g_cds.uploads_possible) cds_update_upload_profiles(&types);
    }
    pu_str_array_free(&types);
}

// Common body of the three share actions, which differ only in the persistent flag and the media
// classes they pass. The order of the checks decides the code: a request that is not local gets
// 401 before a null path or an absent synchroniser gets 501.
bool share(pupnp_dvc_service_instance *instance, const cds_request *request, const char *path,
           pu_bool persistent, uint32_t media_class, const char **error_code) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    if (sync_of() == nullptr || path == nullptr) return fail(error_code, kFailed);
    // Stays null unless the operation names a reason, and fail then supplies 501.
    const char *code = nullptr;
    if (!sync_of()->ops.share_folder(sync_of(), path, persistent, media_class, &code)) {
        return fail(error_code, code);
    }
    return true;
}

// Common body of both unshare actions: X_UnshareFolder passes erase as false and X_UnshareFolder2
// as true. The checks run in the same order as in share.
bool unshare(pupnp_dvc_service_instance *instance, const cds_request *request, const char *path,
             pu_bool erase, const char **error_code) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    if (sync_of() == nullptr || path == nullptr) return fail(error_code, kFailed);
    const char *code = nullptr;
    if (!sync_of()->ops.unshare_folder(sync_of(), path, erase, &code)) {
        return fail(error_code, code);
    }
    return true;
}

// Answers both folder list actions. A null classes means the caller wants the paths alone, and the
// masks are then fetched but not converted.
bool folders(pupnp_dvc_service_instance *instance, const cds_request *request,
             pu_uchar_array *paths, pu_uchar_array *classes, const char **error_code) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    if (sync_of() == nullptr) return fail(error_code, kFailed);
    pu_str_array list;
    pu_str_array_init(&list);
    pu_uint32_array masks;
    pu_uint32_array_init(&masks);
    // The paths are written before the masks are converted, so a later failure returns 501 with
    // text already in paths. Callers have to go by the return value, not by the content of the
    // output.
    bool ok =
        sync_of()->ops.get_sync_dir_list(sync_of(), &list, &masks) && pu_csv_make(&list, paths);
    if (ok && classes != nullptr) {
        // The masks are numbers while the CSV writer takes texts, so each mask becomes a decimal
        // string in list order: masks 7 and 2 become the texts "7" and "2", matching the first and
        // second path. The loop stops at the first text that cannot be added.
        pu_str_array texts;
        pu_str_array_init(&texts);
        for (uint32_t i = 0; ok && i < pu_array_count(&masks); ++i) {
            const uint32_t *m = static_cast<const uint32_t *>(pu_array_get_pos(&masks, i));
            ok = pu_str_array_cato(&texts, std::to_string(*m).c_str());
        }
        ok = ok && pu_csv_make(&texts, classes);
        pu_str_array_free(&texts);
    }
    pu_str_array_free(&list);
    pu_array_free(&masks);
    return ok || fail(error_code, kFailed);
}

}  // namespace

pu_bool action_x_share_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *path, const char **error_code, pu_uchar_array *) {
    // The oldest form has no arguments for persistence or media classes, so it shares for all
    // classes and without persistence.
    return share(instance, request, path, false, FS_SYNC_MEDIA_CLASS_ALL, error_code);
}
pu_bool action_x_share_folder2(pupnp_dvc_service_instance *instance, const cds_request *request,
                               const char *path, const char **error_code, pu_uchar_array *) {
    // Same as X_ShareFolder but persistent; the media classes are still all of them.
    return share(instance, request, path, true, FS_SYNC_MEDIA_CLASS_ALL, error_code);
}
pu_bool action_x_share_folder3(pupnp_dvc_service_instance *instance, const cds_request *request,
                               const char *path, pu_bool persistence, uint32_t media_class,
                               const char **error_code, pu_uchar_array *) {
    return share(instance, request, path, persistence, media_class, error_code);
}
pu_bool action_x_unshare_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *path, const char **error_code, pu_uchar_array *) {
    return unshare(instance, request, path, false, error_code);
}
pu_bool action_x_unshare_folder2(pupnp_dvc_service_instance *instance, const cds_request *request,
                                 const char *path, const char **error_code, pu_uchar_array *) {
    return unshare(instance, request, path, true, error_code);
}

pu_bool action_x_set_shared_folder(pupnp_dvc_service_instance *instance, const cds_request *request,
                                   const char *path, uint32_t media_class, const char **error_code,
                                   pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    if (sync_of() == nullptr || path == nullptr) return fail(error_code, kFailed);
    const char *code = nullptr;
    if (!sync_of()->ops.set_shared_folder(sync_of(), path, media_class, &code)) {
        // The one place where a vendor code is translated: 801 from the synchroniser is answered
        // as 820, while 810, for example, passes through and a null code ends as 501. The null
        // test has to come first because strcmp cannot take a null pointer.
        return fail(error_code, code != nullptr && strcmp(code, "801") == 0 ? "820" : code);
    }
    return true;
}

pu_bool action_x_get_shared_folder_list(pupnp_dvc_service_instance *instance,
                                        const cds_request *request, pu_uchar_array *paths,
                                        const char **error_code, pu_uchar_array *) {
    // The null classes argument makes folders skip the media class column.
    return folders(instance, request, paths, nullptr, error_code);
}
pu_bool action_x_get_shared_folder_list2(pupnp_dvc_service_instance *instance,
                                         const cds_request *request, pu_uchar_array *paths,
                                         pu_uchar_array *classes, const char **error_code,
                                         pu_uchar_array *) {
    return folders(instance, request, paths, classes, error_code);
}

pu_bool action_x_set_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                           const cds_request *request, const char *extensions,
                                           const char *mime_types, const char **error_code,
                                           pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    // Starts as false so that a synchroniser which leaves it alone counts as no change. The three
    // remove and reset actions below use the flag in the same way.
    pu_bool changed = false;
    if (sync_of() == nullptr ||
        !sync_of()->ops.set_shared_file_type_list(sync_of(), extensions, mime_types, &changed)) {
        return fail(error_code, kFailed);
    }
    // Refreshing only on a real change avoids rebuilding the protocol info when, say, a type that
    // was already shared is set again.
    if (changed) refresh_types();
    return true;
}
pu_bool action_x_remove_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, const char *extensions,
                                              const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    pu_bool changed = false;
    // The extension and MIME type arguments of these actions are handed on without a null test
    // here, and every failure gives 501 because these operations report no code of their own.
    if (sync_of() == nullptr ||
        !sync_of()->ops.remove_shared_file_type_list(sync_of(), extensions, &changed)) {
        return fail(error_code, kFailed);
    }
    if (changed) refresh_types();
    return true;
}
pu_bool action_x_remove_shared_file_type_list2(pupnp_dvc_service_instance *instance,
                                               const cds_request *request, const char *extensions,
                                               const char *mime_types, const char **error_code,
                                               pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    pu_bool changed = false;
    // Unlike the first remove action, this one also passes the MIME types to the synchroniser.
    if (sync_of() == nullptr || !sync_of()->ops.remove_shared_file_type_list2(
                                    sync_of(), extensions, mime_types, &changed)) {
        return fail(error_code, kFailed);
    }
    if (changed) refresh_types();
    return true;
}
pu_bool action_x_reset_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                             const cds_request *request, const char **error_code,
                                             pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    pu_bool changed = false;
    if (sync_of() == nullptr || !sync_of()->ops.reset_shared_file_type_list(sync_of(), &changed)) {
        return fail(error_code, kFailed);
    }
    if (changed) refresh_types();
    return true;
}
pu_bool action_x_get_shared_file_type_list(pupnp_dvc_service_instance *instance,
                                           const cds_request *request, pu_uchar_array *extensions,
                                           pu_uchar_array *mime_types, const char **error_code,
                                           pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    // The synchroniser writes both output lists itself; no conversion to CSV happens here, unlike
    // in folders.
    if (sync_of() == nullptr ||
        !sync_of()->ops.get_shared_file_type_list(sync_of(), extensions, mime_types)) {
        return fail(error_code, kFailed);
    }
    return true;
}

pu_bool action_x_sync_directory(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *path, const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    if (sync_of() == nullptr || path == nullptr) return fail(error_code, kFailed);
    const char *code = nullptr;
    if (!sync_of()->ops.sync_directory3(sync_of(), path, false, &code)) {
        return fail(error_code, code);
    }
    return true;
}

pu_bool action_x_sync_suspend(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    // The null test guards the call through short-circuit evaluation, and fail runs only when
    // either part is false. X_SyncResume below has the same shape.
    return (crawler_of() != nullptr && pcrawler_fs_suspend(crawler_of())) ||
           fail(error_code, kFailed);
}
pu_bool action_x_sync_resume(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    return (crawler_of() != nullptr && pcrawler_fs_resume(crawler_of())) ||
           fail(error_code, kFailed);
}
pu_bool action_x_sync_status(pupnp_dvc_service_instance *instance, const cds_request *request,
                             pu_uchar_array *status, pu_uchar_array *path, int32_t *progress,
                             const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    *progress = -1;
    pu_array_truncate(path);
    // A scan counts as running only when the crawler names a folder that is not empty. The size is
    // tested before the first character is read, because an empty array has no character to look
    // at.
    bool syncing = crawler_of() != nullptr && pcrawler_fs_get_syncing_path(crawler_of(), path) &&
                   path->used > 0 && pu_uchar_array_str(path)[0] != '\0';
    // A scan that waits for space for the database, or that failed and is not running again,
    // is told apart from one that finished: "ERROR" with its folder.
    pu_uchar_buffer failed;
    pu_bool waiting = false;
    // A failed folder is reported if the crawler waits, even during a scan, or if no scan is
    // running. With waiting false and a scan in progress the old failure is left out and the
    // running scan is shown.
    const bool error = crawler_of() != nullptr &&
                       pcrawler_fs_get_failed_path(crawler_of(), failed.get(), &waiting) &&
                       (waiting || !syncing);
    // The order matters: an error outranks everything, and the suspended state is asked only when
    // a scan is in progress, which also proves that the crawler is not null. Example: scanning one
    // folder while waiting over another gives "ERROR", not "RUNNING".
    const char *text = error                                    ? "ERROR"
                       : !syncing                               ? "STOPPED"
                       : pcrawler_fs_is_suspended(crawler_of()) ? "SUSPENDED"
                                                                : "RUNNING";
    // The failed folder replaces the folder being scanned. Setting syncing afterwards does not
    // mean that a scan runs; it only stops the lines below from clearing the path again.
    if (error) {
        pu_array_truncate(path);
        if (!pu_uchar_array_cats0(path, failed.str())) return fail(error_code, kFailed);
        syncing = true;
    }
    if (!syncing) pu_array_truncate(path);
    // In the stopped state the path was just emptied, so a terminator is appended to make it a
    // valid empty string. In the other states the path already holds its text.
    return (pu_uchar_array_copys0(status, text) && (syncing || pu_uchar_array_cat0(path))) ||
           fail(error_code, kFailed);
}

pu_bool action_x_set_language(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *language, const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    // The language is switched before the titles are rewritten, because the update below takes its
    // texts from the same resource strings.
    if (g_cds.resource_strings == nullptr || language == nullptr ||
        !dms_resource_strings_set_language(g_cds.resource_strings, language)) {
        return fail(error_code, kFailed);
    }
    // The entity connection is shared, so its lock covers both the null test and the update.
    // Logging and the answer wait until the lock is released.
    pu_mutex_lock(&g_cds.entity_connection_lock);
    const bool ok = g_cds.entity_connection != nullptr &&
                    dms_rdb_update_localized_titles(g_cds.rdb, g_cds.resource_strings, g_cds.db,
                                                    g_cds.entity_connection);
    pu_mutex_unlock(&g_cds.entity_connection_lock);
    if (!ok) {
        pu_log_ev(kTag, "cannot update the localized titles for %s", language);
        return fail(error_code, kFailed);
    }
    return true;
}
pu_bool action_x_get_language(pupnp_dvc_service_instance *instance, const cds_request *request,
                              pu_uchar_array *language, const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (!local(instance, request, error_code)) return false;
    const char *code = g_cds.resource_strings == nullptr
                           ? nullptr
                           : dms_resource_strings_get_language(g_cds.resource_strings);
    return (code != nullptr && pu_uchar_array_copys0(language, code)) || fail(error_code, kFailed);
}

pu_bool action_x_get_default_upload_directory(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, pu_uchar_array *path,
                                              const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    // A null request marks a call from inside the server, which has no sender to check and is let
    // through. A request from the network still has to be local. The setter below follows the same
    // rule.
    if (request != nullptr && !local(instance, request, error_code)) return false;
    return (g_cds.upload_dirs != nullptr &&
            upload_dir_manager_get_upload_dir(g_cds.upload_dirs, path)) ||
           fail(error_code, kFailed);
}
pu_bool action_x_set_default_upload_directory(pupnp_dvc_service_instance *instance,
                                              const cds_request *request, const char *path,
                                              const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    if (request != nullptr && !local(instance, request, error_code)) return false;
    // The null tests come before the call, so a missing manager or path ends in 501 without
    // reaching the upload directory manager.
    return (g_cds.upload_dirs != nullptr && path != nullptr &&
            upload_dir_manager_set_upload_dir(g_cds.upload_dirs, path)) ||
           fail(error_code, kFailed);
}

pu_bool action_x_get_dlna_upload_profiles(pupnp_dvc_service_instance *, const cds_request *,
                                          const char *requested, pu_uchar_array *supported,
                                          const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    pu_str_array wanted, answer;
    pu_str_array_init(&wanted);
    pu_str_array_init(&answer);
    // Held over both branches, so that the whole answer is built from one state of the profile
    // list. There is no early return below, which is why a single unlock is enough.
    pu_mutex_lock(&g_cds.upload_profile_lock);
    bool ok = true;
    // No request text, or an empty one, asks for the full list of accepted profiles.
    if (requested == nullptr || requested[0] == '\0') {
        ok = pu_csv_make(&g_cds.upload_profiles, supported);
    } else {
        ok = pu_csv_split(requested, &wanted);
        for (uint32_t i = 0; ok && i < pu_array_count(&wanted.list); ++i) {
            const char *p = pu_str_array_get_pos(&wanted, i);
            // An index below the count means found. With accepted profiles A and B, a request for
            // "B,C" finds B at 1, which is below 2, and drops C, so the answer is B alone. An
            // unknown profile is left out and is no error.
            if (pu_str_array_find(&g_cds.upload_profiles, p) <
                pu_array_count(&g_cds.upload_profiles.list)) {
                ok = pu_str_array_cato(&answer, p);
            }
        }
        // If no requested profile is accepted, the CSV is made from an empty list and the action
        // still succeeds.
        ok = ok && pu_csv_make(&answer, supported);
    }
    pu_mutex_unlock(&g_cds.upload_profile_lock);
    pu_str_array_free(&wanted);
    pu_str_array_free(&answer);
    return ok || fail(error_code, kFailed);
}
