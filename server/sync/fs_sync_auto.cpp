// The automatic synchroniser (see fs_sync_auto.h): the plain synchroniser built in place at
// the head of its record, the overridden slots, the detector's targets and filters, and the
// change handler that turns each report of the detector into requests.
//
// Decisions a reader would not guess:
// - A report loses nothing: its changed files become single-path requests, and the folders it
//   touched are still merged as sub-folder requests when the report has no files, or when they
//   hold a side file (album art, a DIDL-Lite or info side file, a thumbnail), which changes
//   the items around it rather than being an item of its own.
// - Pending single paths are dropped only when a sub-folder request of the same report covers
//   them; a report without files never empties them, so requests that the crawler has not yet
//   taken are kept.
// - Targets are refreshed by difference, so the folders that stay shared keep their watches
//   and no change made meanwhile is lost.
// - Locks: the change handler takes the synchroniser's lock without the detector's; the
//   filters run under the detector's lock and read the ignore patterns, fixed before the
//   start, without the synchroniser's; a refresh copies the shared folders under the
//   synchroniser's lock and changes the targets after releasing it. No thread takes both.
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "server/sync/fs_sync_auto_private.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"

namespace {

constexpr const char *kTag = "fs_sync_auto";
constexpr int kBatchPolicy = 3;  // SCHED_BATCH
constexpr const char *kSideFileNames[] = {"folder.jpg", "albumart", ".didl", ".info", ".thm"};

// Serialises refreshes, so that an older copy of the shared folders never lands last.
std::mutex g_refresh_lock;

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains_nocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return true;
    }
    return false;
}

bool is_side_file(const char *path) {
    for (const char *name : kSideFileNames) {
        if (contains_nocase(path, name)) return true;
    }
    return false;
}

bool listed(const pu_str_array *list, const char *text) {
    return pu_str_array_find(list, text) < pu_array_count(&list->list);
}

uint32_t count(const pu_str_array *list) {
    return list != nullptr ? pu_array_count(&list->list) : 0;
}

// Removes the pending paths that lie inside folder (which ends with "/").
void drop_paths_inside(fs_sync_impl *s, const std::string &folder) {
    for (uint32_t i = count(&s->pending_paths); i-- > 0;) {
        if (begins_with(pu_str_array_get_pos(&s->pending_paths, i), folder)) {
            pu_str_array_remove(&s->pending_paths, i);
        }
    }
}

// Merges one touched folder into pending_subfolders; true when the list changed.
bool merge_subfolder(fs_sync_impl *s, const std::string &folder) {
    bool changed = false;
    for (uint32_t i = count(&s->pending_subfolders); i-- > 0;) {
        const char *entry = pu_str_array_get_pos(&s->pending_subfolders, i);
        if (begins_with(folder, entry)) return changed;  // covered (equal or above)
        if (begins_with(entry, folder)) {
            pu_log_dv(kTag, "  sub root path: del (path: %s)", entry);
            pu_str_array_remove(&s->pending_subfolders, i);
            changed = true;
        }
    }
    if (!pu_str_array_cato(&s->pending_subfolders, folder.c_str())) {
        pu_log_ev(kTag, "could not queue the sub-folder %s", folder.c_str());
        return changed;
    }
    pu_log_dv(kTag, "  sub root path: add (path: %s)", folder.c_str());
    drop_paths_inside(s, folder);
    return true;
}

// Slot 1.
pu_bool x_start(fs_sync *sync) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    if (!a->base_ops.start(sync)) return false;
    if (!pmedia_detector_start(&a->detector, 0)) {
        pu_log_ev(kTag, "the change detector did not start");
        a->base_ops.stop(sync);
        return false;
    }
    pu_thread thread;
    if (!pmedia_detector_get_thread(&a->detector, &thread) ||
        !pu_thread_set_policy(&thread, kBatchPolicy)) {
        pu_log_wv(kTag, "the change detector keeps its scheduling policy");
    }
    a->detector_started = true;
    return true;
}

// Slot 2.
void x_stop(fs_sync *sync) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    a->detector_started = false;
    pmedia_detector_stop(&a->detector);
    a->base_ops.stop(sync);
}

// Slot 0.
void x_free(fs_sync *sync) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    if (a->head.started || a->detector_started) x_stop(sync);
    fs_sync_deinit(&a->head);
    pmedia_detector_deinit(&a->detector);
    delete a;
}

// Slot 7.
pu_bool x_should_process_pending(fs_sync *sync) {
    return fs_sync_auto_of(sync)->detector_started.load();
}

// Slots 11, 14, 15 and 17: the base operation, then the targets when it succeeded.
pu_bool x_load_sync_dir_list(fs_sync *sync, const char *path) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    return a->base_ops.load_sync_dir_list(sync, path) && fs_sync_auto_refresh_targets(a);
}

pu_bool x_share_folder(fs_sync *sync, const char *path, pu_bool persistent, uint32_t media_class,
                       const char **error) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    return a->base_ops.share_folder(sync, path, persistent, media_class, error) &&
           fs_sync_auto_refresh_targets(a);
}

pu_bool x_share_folder_force(fs_sync *sync, const char *path, uint32_t media_class) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    return a->base_ops.share_folder_force(sync, path, media_class) &&
           fs_sync_auto_refresh_targets(a);
}

pu_bool x_unshare_folder(fs_sync *sync, const char *path, pu_bool erase_force, const char **error) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    return a->base_ops.unshare_folder(sync, path, erase_force, error) &&
           fs_sync_auto_refresh_targets(a);
}

pu_bool watch_filter(pmedia_detector *, const char *dir_path, void *user) {
    auto *s = static_cast<fs_sync_impl *>(user);
    return dir_path == nullptr || !dms_regex_list_match(&s->ignore_patterns, dir_path);
}

pu_bool event_filter(pmedia_detector *, const pmedia_detector_event *event, void *user) {
    auto *s = static_cast<fs_sync_impl *>(user);
    if (event->name == nullptr || event->path == nullptr) return true;
    return !dms_regex_list_match(&s->ignore_patterns, event->path);
}

void detector_handler(const char *root, const pu_str_array *sub_roots,
                      const pu_str_array *evented_paths, void *user) {
    fs_sync_auto_on_change(root, sub_roots, evented_paths, user);
}

}  // namespace

void fs_sync_auto_on_change(const char *root, const pu_str_array *sub_roots,
                            const pu_str_array *files, void *user) {
    auto *a = static_cast<fs_sync_auto *>(user);
    fs_sync_impl *s = &a->head;
    pu_log_dv(kTag, "evented from detector (path: %s)", root != nullptr ? root : "");
    pu_mutex_guard guard(&s->lock);
    bool appended = false;
    bool has_files = false;              // files other than side files, new or queued already
    std::vector<std::string> side_dirs;  // folders of the side files skipped
    for (uint32_t i = 0; i < count(files); ++i) {
        const char *path = pu_str_array_get_pos(files, i);
        if (is_side_file(path)) {
            const char *slash = strrchr(path, '/');
            if (slash != nullptr) side_dirs.emplace_back(path, slash + 1 - path);
            continue;
        }
        has_files = true;
        if (listed(&s->pending_paths, path)) continue;
        if (!pu_str_array_cato(&s->pending_paths, path)) {
            pu_log_ev(kTag, "could not queue the path %s", path);
            continue;
        }
        pu_log_dv(kTag, "  sub path: add (path: %s)", path);
        appended = true;
    }
    bool merged = false;
    for (uint32_t i = 0; i < count(sub_roots); ++i) {
        std::string folder;
        if (!fs_sync_folder_path(pu_str_array_get_pos(sub_roots, i), &folder)) continue;
        if (has_files) {
            // The files are queued; only folders whose side files changed remain.
            bool holds_side_file = false;
            for (const std::string &dir : side_dirs) holds_side_file |= begins_with(dir, folder);
            if (!holds_side_file) continue;
        }
        merged |= merge_subfolder(s, folder);
    }
    if (appended || merged) s->categorize_only = false;
    if (has_files || appended || merged) return;
    if (root == nullptr || listed(&s->pending_folders, root)) return;
    if (listed(&s->shared_folders, root) || listed(&s->force_folders, root)) {
        if (pu_str_array_cato(&s->pending_folders, root)) {
            pu_log_iv(kTag, "added sync queue (path: %s)", root);
            s->categorize_only = false;
        } else {
            pu_log_ev(kTag, "could not queue the folder %s", root);
        }
    }
}

pu_bool fs_sync_auto_refresh_targets(fs_sync_auto *a) {
    std::lock_guard<std::mutex> serial(g_refresh_lock);
    pu_str_array shared;
    pu_str_array_init(&shared);
    {
        pu_mutex_guard guard(&a->head.lock);
        if (!pu_str_array_copy(&shared, &a->head.shared_folders)) {
            pu_str_array_free(&shared);
            return false;
        }
    }
    pu_str_array targets;
    pu_str_array_init(&targets);
    bool ok = pmedia_detector_get_target_dirs(&a->detector, &targets);
    if (!ok) pu_log_ev(kTag, "could not read the detector's targets");
    for (uint32_t i = 0; ok && i < count(&targets); ++i) {
        const char *target = pu_str_array_get_pos(&targets, i);
        if (listed(&shared, target)) continue;
        if (!pmedia_detector_remove_target_dir(&a->detector, target)) {
            pu_log_ev(kTag, "could not stop watching %s", target);
            ok = false;
        }
    }
    for (uint32_t i = 0; ok && i < count(&shared); ++i) {
        const char *folder = pu_str_array_get_pos(&shared, i);
        if (listed(&targets, folder)) continue;
        if (pmedia_detector_add_target_dir(&a->detector, folder)) {
            pu_log_dv(kTag, "added path: %s", folder);
        } else {
            pu_log_ev(kTag, "could not watch %s (is fs.inotify.max_user_watches too low?)", folder);
        }
    }
    pu_str_array_free(&targets);
    pu_str_array_free(&shared);
    return ok;
}

pu_bool fs_sync_auto_set_detector_filters(fs_sync *sync) {
    fs_sync_auto *a = fs_sync_auto_of(sync);
    return pmedia_detector_set_watch_filter(&a->detector, watch_filter, &a->head) &&
           pmedia_detector_set_event_filter(&a->detector, event_filter, &a->head);
}

fs_sync *fs_sync_auto_create(pcdsrdb *db, const pmedia_parser_factory_list *registry,
                             pmetadata_populator_manager *manager, const char *temp_dir,
                             pmsd_cacher *cache, const char *root_title, dms_rdb *rdb,
                             const dms_resource_strings *resources) {
    auto *a = new (std::nothrow) fs_sync_auto{};
    if (a == nullptr) return nullptr;
    if (!fs_sync_init(&a->head, nullptr, db, registry, manager, temp_dir, cache, root_title, rdb,
                      resources)) {
        delete a;
        return nullptr;
    }
    if (!pmedia_detector_init(&a->detector)) {
        pu_log_ev(kTag, "the change detector could not be made");
        fs_sync_deinit(&a->head);
        delete a;
        return nullptr;
    }
    pmedia_detector_set_event_handler(&a->detector, detector_handler, a, 0);
    fs_sync *sync = &a->head.head;
    if (!fs_sync_auto_set_detector_filters(sync)) {
        pmedia_detector_deinit(&a->detector);
        fs_sync_deinit(&a->head);
        delete a;
        return nullptr;
    }
    a->base_ops = sync->ops;
    sync->ops.free = x_free;
    sync->ops.start = x_start;
    sync->ops.stop = x_stop;
    sync->ops.should_process_pending = x_should_process_pending;
    sync->ops.load_sync_dir_list = x_load_sync_dir_list;
    sync->ops.share_folder = x_share_folder;
    sync->ops.share_folder_force = x_share_folder_force;
    sync->ops.unshare_folder = x_unshare_folder;
    return sync;
}
