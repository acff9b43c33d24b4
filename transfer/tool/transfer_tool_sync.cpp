// Re-synchronisation of the shared folder that holds a path (see transfer_tool_sync.h).
#include "transfer/tool/transfer_tool_sync.h"

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "transfer/manager/transfer_path.h"
#include "util/pu_log.h"

namespace {
// Finds the shared folder whose file attribute holds a given path and has the file-system
// synchroniser bring that folder up to date. The folder list is browsed from the content database
// anew at each call, so no state is kept between calls, and it is released on the failure path as
// well.
constexpr const char *kTag = "transfer_tool";
constexpr const char *kSharedFoldersId = "FS-Folder";
}  // namespace

pu_bool transfer_tool_sync_directory(const transfer_tool_sync_target *target, const char *path) {
    if (!target || !target->db || !target->sync || !path || !*path) return false;
    pu_array folders;
    pu_array_init(&folders, sizeof(pav_didl_object));
    if (!dmspu_cdsrdb_browse_children(target->db, kSharedFoldersId, nullptr, &folders)) {
        pu_log_wv(kTag, "cannot list the shared folders to synchronise %s", path);
        pav_didl_object_array_free_object(&folders);
        return false;
    }
    const char *file_name = pav_didl_get_attribute_name("pemra:file");
    bool found = false, ok = false;
    const uint32_t n = pu_array_count(&folders);
    for (uint32_t i = 0; i < n && !found; ++i) {
        const auto *folder = static_cast<const pav_didl_object *>(pu_array_get_pos(&folders, i));
        const char *dir = pav_didl_object_attribute_array_get_value(folder->attributes, file_name);
        if (!dir || !transfer_path_is_under(path, dir)) continue;
        // Set before the synchroniser is asked, so a refusal also ends the search. Where "/a" and
        // "/a/b" are both shared, "/a/b/c" synchronises whichever is listed first.
        found = true;
        pu_log_iv(kTag, "sync directory [%s]", dir);
        ok = target->sync->ops.sync_directory(target->sync, dir);
    }
    if (!found) pu_log_wv(kTag, "no shared folder holds %s", path);
    pav_didl_object_array_free_object(&folders);
    return ok;
}
