// The upload directory manager.
//
// Decisions a reader would not guess:
// - The directory changes in memory before the file is written; a failed write fails the call
//   but keeps the new directory, which is already shared by force.
// - When the new directory cannot be shared by force, the old one, if its forced sharing was
//   released, is forced again so that uploads keep appearing.
#include "server/base/upload_dir_manager.h"

#include <string.h>

#include <string_view>

#include "server/base/dms_file.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Keeps one upload directory in memory, in a small file and as a forced folder of the
// synchroniser, and moves all three together on a change. A new path is checked and normalised,
// the old folder released, the new one forced, dir replaced and the file rewritten, in that order.
// Init reads the directory back from the file, and the synchroniser is attached later, when a
// directory already loaded is forced. Changes hold lock throughout, while readers of dir take
// dir_lock.
const char kTag[] = "upload_dir_manager";
// The first line of the file is read from at most this many bytes.
constexpr size_t kReadMax = 4098;

bool has_dir(const upload_dir_manager *m) {
    // The byte count includes the NUL, so an array of one byte holds an empty string and counts as
    // no directory.
    return pu_array_bytes(&m->dir) > 1;
}
const char *current(const upload_dir_manager *m) {
    return pu_uchar_array_str(&m->dir);
}

// An absolute path other than "/" without "." or ".." components.
bool acceptable(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    bool any = false;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..") return false;
        any = any || !part.empty();
        at = end + 1;
    }
    return any;
}

bool load(upload_dir_manager *m) {
    int fd = -1;
    // Opening the file first separates one that cannot be read, which fails without a message,
    // from a first line that cannot be taken, which is logged.
    if (!pu_file_open_read(&fd, m->path)) return false;
    pu_file_close(fd);
    char *line = static_cast<char *>(pu_alloc(kReadMax + 1));
    if (line == nullptr) return false;
    const bool read = pu_file_get_first_line(m->path, line, kReadMax + 1);
    bool ok = true;
    if (!read) {
        pu_log_ev(kTag, "This upload directory path is too long : %s", m->path);
        ok = false;
    } else if (line[0] != '\0') {
        ok = dms_path_with_separator(line, &m->dir);
        // The count includes the separator and the NUL, so the longest line that fits without its
        // own separator has 4053 characters: 4053 + 1 + 1 = 4055.
        if (ok && pu_array_bytes(&m->dir) > UPLOAD_DIR_MANAGER_PATH_MAX) {
            pu_log_ev(kTag, "This upload directory path is too long : %s", line);
            ok = false;
        }
    }
    pu_alloc_free(line);
    return ok;
}

// Releases the forced sharing of the current directory; true when it was released.
bool release_current(upload_dir_manager *m) {
    if (!has_dir(m) || m->synchronizer == nullptr) return false;
    // A failed release is logged and does not stop the change; the false result tells the caller
    // that there is no forced sharing to restore.
    if (fs_sync_set_forced_folder(m->synchronizer, current(m), 0)) return true;
    pu_log_wv(kTag, "Can't disable share force : %s", current(m));
    return false;
}

}  // namespace

pu_bool upload_dir_manager_init(upload_dir_manager *manager, const char *path) {
    pu_byte_zero(manager, sizeof(*manager));
    pu_uchar_array_init(&manager->dir);
    if (!pu_mutex_create(&manager->lock)) return false;
    if (!pu_mutex_create(&manager->dir_lock)) {
        pu_mutex_free(&manager->lock);
        return false;
    }
    if (path == nullptr || !pu_file_is_file(path)) {
        // Expected on a first start, so no warning; it says what it means for X_SetUploadDir.
        pu_log_iv(kTag, "no upload directory file %s: no upload directory can be set",
                  path ? path : "(null)");
        // This counts as success with path left null, and get and set then return false for the
        // manager's whole life, since path is assigned in init alone.
        return true;
    }
    if (pu_str_clone(path, &manager->path) && load(manager)) return true;
    pu_alloc_free(manager->path);
    manager->path = nullptr;
    pu_array_free(&manager->dir);
    pu_mutex_free(&manager->dir_lock);
    pu_mutex_free(&manager->lock);
    return false;
}

void upload_dir_manager_free(upload_dir_manager *manager) {
    pu_array_free(&manager->dir);
    pu_alloc_free(manager->path);
    manager->path = nullptr;
    pu_mutex_free(&manager->dir_lock);
    pu_mutex_free(&manager->lock);
}

pu_bool upload_dir_manager_set_synchronizer(upload_dir_manager *manager, fs_sync *synchronizer) {
    pu_mutex_guard g(&manager->lock);
    if (manager->synchronizer != nullptr || synchronizer == nullptr) return true;
    // The folder is forced before the synchroniser is stored. After a failure the pointer is still
    // null, so the call can be made again.
    if (has_dir(manager) &&
        !fs_sync_add_forced_folder(synchronizer, current(manager), FS_SYNC_MEDIA_CLASS_ALL)) {
        return false;
    }
    manager->synchronizer = synchronizer;
    return true;
}

// Takes dir_lock and not lock, so a reader need not wait while a change is busy in the
// synchroniser.
pu_bool upload_dir_manager_get_upload_dir(upload_dir_manager *manager, pu_uchar_array *out) {
    pu_mutex_guard g(&manager->dir_lock);
    pu_array_truncate(out);
    if (manager->path == nullptr || !has_dir(manager)) return false;
    return pu_uchar_array_copy(out, &manager->dir);
}

pu_bool upload_dir_manager_set_upload_dir(upload_dir_manager *manager, const char *path) {
    pu_mutex_guard g(&manager->lock);
    if (manager->path == nullptr) return false;
    if (path != nullptr && path[0] != '\0') {
        if (pu_file_is_file(path)) {
            pu_log_ev(kTag, "This path is the existing file : %s", path);
            return false;
        }
        // This limit applies to the text as given; the one after normalisation is stricter. A path
        // of 4054 characters without a final separator passes here but makes 4056 bytes there and
        // is refused.
        if (strlen(path) > UPLOAD_DIR_MANAGER_PATH_MAX) {
            pu_log_ev(kTag, "This path is too long : %s", path);
            return false;
        }
        if (!acceptable(path) || !pu_file_is_dir(path)) {
            pu_log_ev(kTag, "This path is not a directory to upload to : %s", path);
            return false;
        }
        pu_uchar_array normalised;
        pu_uchar_array_init(&normalised);
        if (!dms_path_with_separator(path, &normalised) ||
            pu_array_bytes(&normalised) > UPLOAD_DIR_MANAGER_PATH_MAX) {
            pu_array_free(&normalised);
            return false;
        }
        // Comparing the normalised form makes "/up" and "/up/" the same directory, and then
        // neither the synchroniser nor the file is touched.
        if (has_dir(manager) && strcmp(current(manager), pu_uchar_array_str(&normalised)) == 0) {
            pu_array_free(&normalised);
            return true;
        }
        const bool released = release_current(manager);
        if (manager->synchronizer != nullptr &&
            !fs_sync_add_forced_folder(manager->synchronizer, pu_uchar_array_str(&normalised),
                                       FS_SYNC_MEDIA_CLASS_ALL)) {
            // dir has not been changed yet, so current still names the old directory.
            if (released) fs_sync_set_forced_folder(manager->synchronizer, current(manager), 1);
            pu_array_free(&normalised);
            return false;
        }
        bool copied;
        {
            pu_mutex_guard d(&manager->dir_lock);
            copied = pu_uchar_array_copy(&manager->dir, &normalised);
        }
        pu_array_free(&normalised);
        if (!copied) return false;
    } else {
        if (!has_dir(manager)) return true;
        // The result is not needed, because there is no new folder whose failure could call for
        // the old one again.
        release_current(manager);
        pu_mutex_guard d(&manager->dir_lock);
        pu_array_truncate(&manager->dir);
    }
    // The NUL stays out of the file: "/up/" is 5 bytes in memory and 4 on disk. A cleared
    // directory gives length 0, which empties the file. Reading dir without dir_lock is possible
    // here because changes to it need lock, which this call holds.
    const size_t length = has_dir(manager) ? pu_array_bytes(&manager->dir) - 1 : 0;
    return dms_file_replace(manager->path, manager->dir.data, length);
}

pu_bool upload_dir_manager_component_fs_get_upload_dir_handler(void *, void *, pu_uchar_array *out,
                                                               void *manager) {
    return upload_dir_manager_get_upload_dir(static_cast<upload_dir_manager *>(manager), out);
}
