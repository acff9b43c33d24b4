// The plain file-system synchroniser (see fs_sync.h): its creation and life cycle, the
// synchronisation requests and their processing into crawler tasks, the scheduled
// synchronisation, the listeners, and the ignore-pattern and thumbnail-command files. The
// shared-folder and file-type operations live in fs_sync_shares.cpp.
//
// Decisions a reader would not guess:
// - The scheduler counts monotonic seconds while the schedule is set in wall-clock seconds:
//   each due time is worked out on the wall clock and handed over as the same distance from
//   now on the monotonic clock.
// - A fixed time of day is kept as the local hour and minute of the first due time, and every
//   next run is that time of day on the calendar, so a late run or a change of daylight
//   saving time never moves it.
// - The thumbnail command file is read by the thumbnailer, which trusts only a regular file
//   owned by root (or by the user the server runs as) that nobody else may write; a missing
//   or untrusted file leaves thumbnails off, one that cannot be read or parsed fails the load.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "av/pav_didl_name.h"
#include "server/sync/fs_sync_list_file.h"
#include "server/sync/fs_sync_private.h"
#include "upnp/pupnp.h"
#include "util/pu_caltime.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

constexpr int kBatchPolicy = 3;  // SCHED_BATCH
constexpr uint32_t kDaySeconds = 86400;
constexpr int32_t kFixedTimeMargin = 60;  // a run never follows the previous one this closely
constexpr const char *kEventKeyPrefix = "EVTTASKMGR_";
constexpr const char *kVideoClass = "object.item.videoItem";

// Category titles wait for the end of the next run: one flag for the whole process.
std::atomic<bool> g_titles_outdated{false};

// strdup must not be given null, so null is passed through. A null result can therefore also mean
// that memory ran out, and fs_sync_init tests temp_dir first to tell the two apart.
char *dup(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past its end. An empty prefix matches every text.
bool begins_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

uint32_t class_at(const pu_uint32_array *classes, uint32_t i) {
    return pu_uint32_array_get_pos(classes, i);
}

// The class of a path: that of the first shared folder that it begins with, else every class.
int class_of(fs_sync_impl *s, const char *path) {
    // shared_classes runs parallel to shared_folders, so the index found in one is used directly
    // in the other. The two arrays must keep the same length and order.
    const uint32_t i = fs_sync_find_prefix_of(&s->shared_folders, path);
    if (i < pu_array_count(&s->shared_folders.list)) {
        return static_cast<int>(class_at(&s->shared_classes, i));
    }
    pu_log_wv(FS_SYNC_TAG, "no shared folder holds %s: every media class", path);
    return PCRAWLER_FS_MEDIA_CLASS_ALL;
}

// The next local time of day hour:minute later than after + margin, by the calendar.
int32_t next_fixed_time(int hour, int minute, int32_t after) {
    const time_t threshold = static_cast<time_t>(after) + kFixedTimeMargin;
    time_t base = static_cast<time_t>(after);
    for (int day = 0; day < 3; ++day) {
        struct tm now {};
        pu_caltime_localtime(base, &now);
        pu_caltime cal{};
        cal.year = now.tm_year + 1900;
        cal.month = now.tm_mon + 1;
        // The sum can pass the end of the month, such as 31 + 1 = 32, and is left to the
        // conversion to resolve. A day that it refuses is skipped by the test below.
        cal.day = now.tm_mday + day;
        cal.hour = hour;
        cal.minute = minute;
        cal.second = 0;
        int32_t t = 0;
        if (pu_caltime_local_to_time(&cal, &t) && t > threshold) return t;
    }
    // Reached only when no candidate could be used; the run is then set 86460 seconds after the
    // given time, without regard to the calendar.
    return static_cast<int32_t>(threshold + kDaySeconds);
}

// Only an interval of exactly one day with a first time set follows the calendar. With 86399 or
// 86401 seconds, fs_sync_next_due adds plain intervals instead.
bool fixed_time_of_day(const fs_sync_impl *s) {
    return s->first_time != 0 && s->interval == kDaySeconds;
}

// The scheduled synchronisation, on the UPnP task thread.
void scheduled_sync(int64_t now, int64_t *next, void *argument) {
    auto *s = static_cast<fs_sync_impl *>(argument);
    {
        // The flag is set and consumed under one hold of the lock, so no other request can be
        // processed between the two.
        pu_mutex_guard guard(&s->lock);
        s->sync_all = true;
        s->head.ops.process_pending(&s->head);
    }
    // The clock is read again after the processing, so the distance is measured from the present.
    // With a wall clock of 1000, a due time of 4600 and a monotonic now of 50, the wait is 3600
    // and the next run is at 3650.
    const int32_t wall_now = pu_time_sec(nullptr);
    int64_t wait = static_cast<int64_t>(fs_sync_next_due(s, wall_now)) - wall_now;
    // Keeps the next run at least one second ahead of now, so the task is not handed back already
    // due.
    if (wait < 1) wait = 1;
    *next = now + wait;
}

// Turns waiting requests into tasks when the crawler falls idle. x_sync_directory3 and the
// thumbnailer's listener only queue their requests, and this is where they are picked up later.
// The user pointer must be the fs_sync head, and the result is true whatever happened.
pu_bool crawler_listener(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *sync = static_cast<fs_sync *>(user);
    auto *s = fs_sync_impl_of(sync);
    // Before the start has queued its own run, an idle crawler leaves the pending requests to
    // it: the start's "sync all" covers them, and taking them here as well would walk every
    // share twice.
    if (context->type == PCRAWLER_FS_EVENT_IDLE && fs_sync_is_started(s) &&
        pcrawler_fs_is_running(&s->crawler) && sync->ops.should_process_pending(sync)) {
        sync->ops.process_pending(sync);
    }
    return true;
}

// Handed out by x_get_event_listener rather than registered in fs_sync_init. It asks for a
// thumbnail for each video the crawler reports, and refreshes the localized titles once after a
// run. The event must be a pcrawler_fs_cds_context and the user pointer an fs_sync head.
pu_bool event_listener(void *event, void *, void *user) {
    auto *context = static_cast<pcrawler_fs_cds_context *>(event);
    auto *s = fs_sync_impl_of(static_cast<fs_sync *>(user));
    switch (context->type) {
        case PCRAWLER_FS_EVENT_ADDED:
        case PCRAWLER_FS_EVENT_UPDATED:
        case PCRAWLER_FS_EVENT_UNCHANGED:
            // Unchanged videos are taken as well as new ones, so a video already in the database
            // gets its request too. Before the start and after the stop, nothing is asked of the
            // thumbnailer.
            if (fs_sync_is_started(s) && context->object != nullptr &&
                pav_didl_object_is_derived_from(context->object, kVideoClass)) {
                const pav_didl_object_attribute_array *a = context->object->attributes;
                const char *file = pav_didl_object_attribute_array_get_value(
                    a, pav_didl_attribute_name_pemra_file());
                const char *id =
                    pav_didl_object_attribute_array_get_value(a, pav_didl_attribute_name_id());
                // An object without a file or an id is passed over silently; only a refused
                // request is logged, and the crawl goes on either way.
                if (file != nullptr && id != nullptr &&
                    !pmsd_cds_thumbnailer_request(&s->thumbnailer, file, id)) {
                    pu_log_wv(FS_SYNC_TAG, "no thumbnail request for %s", file);
                }
            }
            break;
        case PCRAWLER_FS_EVENT_END:
            g_titles_outdated = true;
            break;
        case PCRAWLER_FS_EVENT_IDLE:
            // exchange clears the flag before the titles are written, so an end event that arrives
            // during the update sets it again and is not lost. Several ends before one idle lead
            // to a single update. The started test comes first, so a stopped synchroniser leaves
            // the flag set.
            if (fs_sync_is_started(s) && g_titles_outdated.exchange(false) && s->rdb != nullptr &&
                s->resources != nullptr &&
                !dms_rdb_update_localized_titles(s->rdb, s->resources, context->db,
                                                 context->connection)) {
                pu_log_wv(FS_SYNC_TAG, "localized titles were not updated");
            }
            break;
        default:
            break;
    }
    return true;
}

// False for a path that an ignore pattern matches, true for any other and for a null path. It
// reads the patterns without the lock, which works because x_load_ignore_patterns refuses to
// change them while the crawler runs.
pu_bool ignore_filter(int, const char *path, pu_uchar_array *, void *user) {
    auto *s = static_cast<fs_sync_impl *>(user);
    return path == nullptr || !dms_regex_list_match(&s->ignore_patterns, path);
}

// Must cover the same lists that fs_sync_init initialises, and may run only after all of them were
// initialised. A list added to one function has to be added to the other.
void free_lists(fs_sync_impl *s) {
    pu_str_array *lists[] = {&s->shared_folders,  &s->force_folders,      &s->persistent_folders,
                             &s->pending_folders, &s->pending_subfolders, &s->pending_paths};
    for (pu_str_array *l : lists) pu_str_array_free(l);
    pu_array_free(&s->shared_classes);
    pu_array_free(&s->force_classes);
    dms_regex_list_free(&s->ignore_patterns);
}

// Slot 0.
void x_free(fs_sync *sync) {
    auto *s = fs_sync_impl_of(sync);
    fs_sync_deinit(s);
    delete s;
}

// Slot 2.
void x_stop(fs_sync *sync) {
    auto *s = fs_sync_impl_of(sync);
    // Cleared first, so that the listeners make no new requests while the parts are taken down.
    // The scheduled task goes next, before the crawler it would queue work for.
    fs_sync_set_started(s, false);
    // An id of 0 means that no task is registered. Resetting it below keeps a second stop from
    // removing the task twice and tells fs_sync_deinit that nothing is left to stop.
    if (s->scheduler != nullptr && s->scheduled_task_id != 0) {
        pupnp_schedtaskmgr_remove_scheduled_task(s->scheduler, s->scheduled_task_id);
        s->scheduled_task_id = 0;
    }
    pmsd_cds_thumbnailer_stop(&s->thumbnailer);
    pcrawler_fs_stop(&s->crawler);
}

// Slot 1.
pu_bool x_start(fs_sync *sync) {
    auto *s = fs_sync_impl_of(sync);
    if (!pcrawler_fs_start(&s->crawler)) {
        pu_log_ev(FS_SYNC_TAG, "the crawler did not start");
        return false;
    }
    if (!pmsd_cds_thumbnailer_start(&s->thumbnailer)) {
        pu_log_ev(FS_SYNC_TAG, "the thumbnailer did not start");
        pcrawler_fs_stop(&s->crawler);
        return false;
    }
    pu_thread worker;
    // Batch scheduling only makes the workers yield to interactive threads. Without it they still
    // do their work, so a failure is logged and the start continues.
    if (!pcrawler_fs_get_thread(&s->crawler, &worker) ||
        !pu_thread_set_policy(&worker, kBatchPolicy)) {
        pu_log_wv(FS_SYNC_TAG, "the crawler keeps its scheduling policy");
    }
    pu_thread thumbnails;
    // Having no thumbnailer thread is not reported, unlike a missing crawler thread; only a
    // refused policy is.
    if (pmsd_cds_thumbnailer_get_thread(&s->thumbnailer, &thumbnails) &&
        !pu_thread_set_policy(&thumbnails, kBatchPolicy)) {
        pu_log_wv(FS_SYNC_TAG, "the thumbnailer keeps its scheduling policy");
    }
    // Started before the first run is queued, so the videos that run finds get thumbnails.
    fs_sync_set_started(s, true);
    {
        // process_pending takes the same lock again, so this relies on a mutex that its owner may
        // lock more than once.
        pu_mutex_guard guard(&s->lock);
        s->sync_all = true;
        sync->ops.process_pending(sync);
    }
    // An interval of 0 means no schedule, even if a first time is set. This test also keeps
    // fs_sync_next_due from being called here with an interval that would never advance its loop.
    if (s->scheduler != nullptr && s->interval != 0) {
        const int32_t wall_now = pu_time_sec(nullptr);
        const int64_t wait = static_cast<int64_t>(fs_sync_next_due(s, wall_now)) - wall_now;
        // The same task structure serves every start, so its time and id are set afresh before
        // each registration.
        pu_scheduled_task_set_time(&s->scheduled_task,
                                   pu_time_monotonic_sec(nullptr) + (wait < 1 ? 1 : wait));
        pu_scheduled_task_set_id(&s->scheduled_task, 0);
        uint32_t id = 0;
        if (!pupnp_schedtaskmgr_register_scheduled_task(s->scheduler, &s->scheduled_task, &id)) {
            pu_log_ev(FS_SYNC_TAG, "the scheduled synchronisation could not be registered");
            fs_sync_set_started(s, false);
            pmsd_cds_thumbnailer_stop(&s->thumbnailer);
            pcrawler_fs_stop(&s->crawler);
            return false;
        }
        s->scheduled_task_id = id;
    }
    return true;
}

// Slot 3.
pu_bool x_process_pending(fs_sync *sync) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    // Besides being the loop limit, the count marks a failed search: an index at or above it means
    // the folder is not shared.
    const uint32_t shared = pu_array_count(&s->shared_folders.list);
    if (s->sync_all) {
        pu_log_dv(FS_SYNC_TAG, "start sync all");
        s->sync_all = false;
        pu_str_array tops;
        pu_str_array_init(&tops);
        // Folders the crawler still knows but that are no longer shared are removed before the
        // shared ones are queued. If the list cannot be had, this cleaning is left out and the run
        // goes on.
        if (pcrawler_fs_get_top_folders(&s->crawler, &tops)) {
            for (uint32_t i = 0; i < pu_array_count(&tops.list); ++i) {
                const char *top = pu_str_array_get_pos(&tops, i);
                if (pu_str_array_find(&s->shared_folders, top) < shared) continue;
                if (!pcrawler_fs_erase(&s->crawler, top, false)) {
                    pu_log_ev(FS_SYNC_TAG, "could not erase %s from the synchronisation list", top);
                }
            }
        }
        pu_str_array_free(&tops);
        for (uint32_t i = 0; i < shared; ++i) {
            const char *folder = pu_str_array_get_pos(&s->shared_folders, i);
            if (!pcrawler_fs_add_task(&s->crawler, folder, false, s->categorize_only, false,
                                      static_cast<int>(class_at(&s->shared_classes, i)))) {
                pu_log_ev(FS_SYNC_TAG, "no crawler task for %s; the request is dropped", folder);
            }
        }
    } else {
        if (pu_array_count(&s->pending_folders.list) > 0) {
            pu_log_dv(FS_SYNC_TAG, "start sync dir");
        }
        for (uint32_t p = 0; p < pu_array_count(&s->pending_folders.list); ++p) {
            const char *folder = pu_str_array_get_pos(&s->pending_folders, p);
            const uint32_t i = pu_str_array_find(&s->shared_folders, folder);
            // A folder can lose its share between the request and this point; its request is then
            // passed over without a message.
            if (i >= shared) continue;
            const pu_bool persistent = pu_str_array_find(&s->persistent_folders, folder) <
                                       pu_array_count(&s->persistent_folders.list);
            if (!pcrawler_fs_add_task(&s->crawler, folder, persistent, s->categorize_only, false,
                                      static_cast<int>(class_at(&s->shared_classes, i)))) {
                pu_log_ev(FS_SYNC_TAG, "no crawler task for %s; the request is dropped", folder);
            }
        }
        if (pu_array_count(&s->pending_subfolders.list) > 0) {
            pu_log_dv(FS_SYNC_TAG, "start sync sub dir");
        }
        for (uint32_t p = 0; p < pu_array_count(&s->pending_subfolders.list); ++p) {
            const char *path = pu_str_array_get_pos(&s->pending_subfolders, p);
            // A subfolder is not itself an entry of shared_folders, so its class comes from the
            // share it lies in, by prefix, and not from an index as above.
            if (!pcrawler_fs_add_task(&s->crawler, path, false, s->categorize_only, true,
                                      class_of(s, path))) {
                pu_log_ev(FS_SYNC_TAG, "no crawler task for %s; the request is dropped", path);
            }
        }
        if (pu_array_count(&s->pending_paths.list) > 0) {
            pu_log_dv(FS_SYNC_TAG, "start sync path");
        }
        for (uint32_t p = 0; p < pu_array_count(&s->pending_paths.list); ++p) {
            const char *path = pu_str_array_get_pos(&s->pending_paths, p);
            if (!pcrawler_fs_add_path_task(&s->crawler, path, false, class_of(s, path))) {
                pu_log_ev(FS_SYNC_TAG, "no crawler task for %s; the request is dropped", path);
            }
        }
    }
    // Emptied after a full run too, since that run already covers the waiting requests; otherwise
    // the next idle event would crawl them again.
    pu_str_array_truncate(&s->pending_folders);
    pu_str_array_truncate(&s->pending_subfolders);
    pu_str_array_truncate(&s->pending_paths);
    // The flag belongs to one batch. Left set, it would turn a later full request into one that
    // only categorizes.
    s->categorize_only = false;
    return true;
}

// Slots 4 to 6.
pu_bool x_sync_directory3(fs_sync *sync, const char *path, pu_bool categorize_only,
                          const char **error) {
    auto *s = fs_sync_impl_of(sync);
    if (error != nullptr) *error = nullptr;
    pu_mutex_guard guard(&s->lock);
    bool updated = false;
    // Taken before the request changes anything, and used only for the log line at the end.
    const bool reserved = s->sync_all || pu_array_count(&s->pending_folders.list) > 0;
    if (path != nullptr && path[0] != '\0') {
        std::string folder;
        if (!fs_sync_folder_path(path, &folder)) return false;
        // The request is widened to the whole share: with /media/video/ shared, /media/video/new
        // becomes /media/video/new/ and the folder queued is /media/video/.
        const uint32_t i = fs_sync_find_prefix_of(&s->shared_folders, folder.c_str());
        if (i >= pu_array_count(&s->shared_folders.list)) {
            if (error != nullptr) *error = FS_SYNC_ERROR_NOT_SHARED;
            return false;
        }
        // Read before queueing, because one categorize_only flag serves the whole batch. The first
        // folder queued decides it, and later folders join without changing it.
        const bool was_empty = pu_array_count(&s->pending_folders.list) == 0;
        pu_bool queued = false;
        if (!fs_sync_queue_folder(s, pu_str_array_get_pos(&s->shared_folders, i), &queued)) {
            return false;
        }
        updated = queued;
        if (was_empty) s->categorize_only = categorize_only;
    } else if (!s->sync_all) {
        // A full run replaces the waiting folder requests, so its own categorize_only takes the
        // place of the one they set. If a full run is already waiting, this branch is not entered
        // and the request counts as met.
        s->sync_all = true;
        s->categorize_only = categorize_only;
        updated = true;
    }
    pu_log_dv(FS_SYNC_TAG, "sync_directory: %s [updated:%d] [reserved_task_detected:%d]",
              path != nullptr ? path : "", updated ? 1 : 0, reserved ? 1 : 0);
    return true;
}

pu_bool x_sync_directory(fs_sync *sync, const char *path) {
    return x_sync_directory3(sync, path, false, nullptr);
}

pu_bool x_sync_directory2(fs_sync *sync, const char *path, pu_bool categorize_only) {
    return x_sync_directory3(sync, path, categorize_only, nullptr);
}

// Slot 7.
pu_bool x_should_process_pending(fs_sync *) {
    return true;
}

// Slot 12.
pu_bool x_load_ignore_patterns(fs_sync *sync, const char *path) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    // The filter reads the pattern list on the crawler's side without the lock, so the list must
    // not change once the crawler runs.
    if (pcrawler_fs_is_running(&s->crawler)) {
        pu_log_ev(FS_SYNC_TAG, "ignore patterns are loaded only before the start");
        return false;
    }
    pu_str_array lines;
    pu_str_array_init(&lines);
    pu_bool missing = false;
    bool ok = fs_sync_list_read_lines(path, &lines, &missing);
    // Having no file is normal and means no patterns from it; only a file that exists but cannot
    // be read is an error.
    if (!ok && missing) {
        ok = true;
    } else if (!ok) {
        pu_log_ev(FS_SYNC_TAG, "could not read the ignore patterns (%s)", path ? path : "");
    }
    for (uint32_t i = 0; ok && i < pu_array_count(&lines.list); ++i) {
        const char *pattern = pu_str_array_get_pos(&lines, i);
        if (!dms_regex_list_add(&s->ignore_patterns, pattern)) {
            pu_log_ev(FS_SYNC_TAG, "invalid ignore pattern: %s", pattern);
            ok = false;
        }
    }
    pu_str_array_free(&lines);
    // The filter is added even when loading failed, so the patterns accepted so far take effect.
    // The flag keeps a second load from adding it again, which would match every path twice.
    if (!s->ignore_filter_added) {
        if (!pcrawler_fs_add_object_filter(&s->crawler, ignore_filter, s)) return false;
        s->ignore_filter_added = true;
    }
    return ok;
}

// Slot 13. The thumbnailer reads the words and uses only a file that nobody but root or the
// server's user may change.
pu_bool x_load_thumbnailer_command(fs_sync *sync, const char *path) {
    auto *s = fs_sync_impl_of(sync);
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a dangling link does not pass
    // for a missing file and goes on to the loader.
    if (path == nullptr || lstat(path, &st) != 0) {
        pu_log_iv(FS_SYNC_TAG, "disabled : video thumbnail");
        return true;
    }
    if (!pmsd_cds_thumbnailer_load_command_file(&s->thumbnailer, path)) {
        pu_log_ev(FS_SYNC_TAG, "the thumbnail command %s could not be read", path);
        return false;
    }
    return true;
}

// Slot 8.
pu_bool x_get_shared_mime_types(fs_sync *sync, pu_str_array *out) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    // A multi param is handled here as a string array, hence the array functions to set it up and
    // free it. Only the names are copied out, and out is not touched if the crawler cannot supply
    // the types.
    pu_multi_param types;
    pu_str_array_init(&types);
    const bool ok = pcrawler_fs_get_shared_file_types(&s->crawler, &types) &&
                    pu_multi_param_get_names(&types, out);
    pu_str_array_free(&types);
    return ok;
}

// Slot 24.
pu_bool x_set_restricted(fs_sync *sync, pu_bool restricted) {
    pcrawler_fs_set_restricted(&fs_sync_impl_of(sync)->crawler, restricted);
    return true;
}

// Slot 25.
fs_sync_event_listener x_get_event_listener(fs_sync *) {
    return event_listener;
}

// Slot 26.
pu_bool x_set_root_container_title(fs_sync *sync, const char *title) {
    return pcrawler_fs_set_root_container_title(&fs_sync_impl_of(sync)->crawler, title);
}

// The slots not set here, such as get_sync_dir_list, are left to fs_sync_shares_fill_operations.
// Code that goes through the table can rely on it only after both have run.
void fill_operations(fs_sync_operations *ops) {
    ops->free = x_free;
    ops->start = x_start;
    ops->stop = x_stop;
    ops->process_pending = x_process_pending;
    ops->sync_directory = x_sync_directory;
    ops->sync_directory2 = x_sync_directory2;
    ops->sync_directory3 = x_sync_directory3;
    ops->should_process_pending = x_should_process_pending;
    ops->get_shared_mime_types = x_get_shared_mime_types;
    ops->load_ignore_patterns = x_load_ignore_patterns;
    ops->load_thumbnailer_command = x_load_thumbnailer_command;
    ops->set_restricted = x_set_restricted;
    ops->get_event_listener = x_get_event_listener;
    ops->set_root_container_title = x_set_root_container_title;
    fs_sync_shares_fill_operations(ops);
}

}  // namespace

// Gives a wall-clock time, which x_start and scheduled_sync turn into a distance from now. With a
// first time set, the interval must not be 0, or the loop below would not advance.
int32_t fs_sync_next_due(const fs_sync_impl *s, int32_t wall_now) {
    if (fixed_time_of_day(s)) {
        // A first time still ahead is used as it is; the calendar is needed only once it has
        // passed.
        if (s->first_time > wall_now) return s->first_time;
        const time_t first = s->first_time;
        struct tm cal {};
        pu_caltime_localtime(first, &cal);
        return next_fixed_time(cal.tm_hour, cal.tm_min, wall_now);
    }
    if (s->first_time == 0) return wall_now + static_cast<int32_t>(s->interval);
    // Due times stay on the grid laid by the first one: with a first time of 1000 and an interval
    // of 600, a clock at 2300 gives 2800. A clock exactly at 2200 also gives 2800, so the result
    // is later than now. The sum is kept in 64 bits so that adding intervals cannot overflow.
    int64_t due = s->first_time;
    while (wall_now >= due) due += s->interval;
    return static_cast<int32_t>(due);
}

// Gives the path with exactly one slash added if it lacks one, so /media/video becomes
// /media/video/. Null and empty paths are refused before out is changed, which also keeps back
// from being called on an empty string.
pu_bool fs_sync_folder_path(const char *path, std::string *out) {
    if (path == nullptr || path[0] == '\0') return false;
    *out = path;
    if (out->back() != '/') *out += '/';
    return true;
}

// Returns the first match, not the longest: with /a/ before /a/b/, the text /a/b/c gives index 0.
// The comparison is by characters, so the closing slash matters: /media/video/ does not match
// /media/video2/x, while /media/video would. No match gives the count, and text must not be null.
uint32_t fs_sync_find_prefix_of(const pu_str_array *list, const char *text) {
    const uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        if (begins_with(text, pu_str_array_get_pos(list, i))) return i;
    }
    return count;
}

// A folder already waiting counts as success with queued left false, so repeated requests make one
// task. The callers here hold the lock, since the search and the addition must not be separated.
pu_bool fs_sync_queue_folder(fs_sync_impl *s, const char *folder, pu_bool *queued) {
    if (queued != nullptr) *queued = false;
    if (pu_str_array_find(&s->pending_folders, folder) < pu_array_count(&s->pending_folders.list)) {
        return true;
    }
    if (!pu_str_array_cato(&s->pending_folders, folder)) return false;
    pu_log_iv(FS_SYNC_TAG, "added sync queue (path: %s)", folder);
    if (queued != nullptr) *queued = true;
    return true;
}

// Serves both x_free and a failed fs_sync_init, so it must cope with a half-built object. The
// threads are stopped before what they use is freed, and the lock goes last because the listeners
// take it.
void fs_sync_deinit(fs_sync_impl *s) {
    // The operations table is filled only at the end of fs_sync_init. After a failed one the
    // object is neither started nor scheduled, so the empty stop slot is not called.
    if (fs_sync_is_started(s) || s->scheduled_task_id != 0) s->head.ops.stop(&s->head);
    if (s->thumbnailer_ready) pmsd_cds_thumbnailer_free(&s->thumbnailer);
    pcrawler_fs_free(&s->crawler);
    free_lists(s);
    free(s->temp_dir);
    free(s->folder_list_path);
    free(s->type_list_path);
    pu_mutex_free(&s->lock);
}

fs_sync *fs_sync_create(pupnp *upnp, pcdsrdb *db, const pmedia_parser_factory_list *registry,
                        pmetadata_populator_manager *manager, const char *temp_dir,
                        pmsd_cacher *cache, const char *root_title, dms_rdb *rdb,
                        const dms_resource_strings *resources) {
    auto *s = new (std::nothrow) fs_sync_impl{};
    if (s == nullptr) return nullptr;
    if (!fs_sync_init(s, upnp, db, registry, manager, temp_dir, cache, root_title, rdb,
                      resources)) {
        // A failed fs_sync_init has already released everything it set up, so only the structure
        // itself remains; x_free here would release it all twice.
        delete s;
        return nullptr;
    }
    return &s->head;
}

pu_bool fs_sync_init(fs_sync_impl *s, pupnp *upnp, pcdsrdb *db,
                     const pmedia_parser_factory_list *registry,
                     pmetadata_populator_manager *manager, const char *temp_dir, pmsd_cacher *cache,
                     const char *root_title, dms_rdb *rdb, const dms_resource_strings *resources) {
    pu_str_array *lists[] = {&s->shared_folders,  &s->force_folders,      &s->persistent_folders,
                             &s->pending_folders, &s->pending_subfolders, &s->pending_paths};
    for (pu_str_array *l : lists) pu_str_array_init(l);
    pu_uint32_array_init(&s->shared_classes);
    pu_uint32_array_init(&s->force_classes);
    dms_regex_list_init(&s->ignore_patterns);
    if (!pcrawler_fs_init(&s->crawler, db)) {
        free_lists(s);
        return false;
    }
    // Up to here a failure has to be undone by hand, because fs_sync_deinit expects the lists, the
    // crawler and the lock all to exist. From here on it can do the whole clean-up.
    if (!pu_mutex_create(&s->lock)) {
        pcrawler_fs_free(&s->crawler);
        free_lists(s);
        return false;
    }
    s->crawler_listener = crawler_listener;
    bool ok =
        pcrawler_fs_set_object_id_prefix(&s->crawler, PCRAWLER_FS_OBJECT_ID_PREFIX) &&
        pcrawler_fs_set_root_container_id(&s->crawler, PCRAWLER_FS_ROOT_CONTAINER_ID) &&
        (root_title == nullptr || pcrawler_fs_set_root_container_title(&s->crawler, root_title));
    if (ok) {
        pcrawler_fs_set_parser_registry(&s->crawler, registry);
        pcrawler_fs_set_populator_manager(&s->crawler, manager);
        // The cacher is optional; without one the crawler simply gets no event store.
        ok = (cache == nullptr || pcrawler_fs_set_event_store(
                                      &s->crawler, pmsd_cacher_get_db(cache), kEventKeyPrefix)) &&
             pcrawler_fs_add_event_listener(&s->crawler, s->crawler_listener, &s->head);
    }
    if (ok && temp_dir != nullptr) {
        s->temp_dir = dup(temp_dir);
        ok = s->temp_dir != nullptr;
    }
    if (ok) {
        // The result is remembered so that fs_sync_deinit frees the thumbnailer only if it was set
        // up, even when adding the listener fails afterwards.
        s->thumbnailer_ready = pmsd_cds_thumbnailer_init(&s->thumbnailer, s, cache);
        ok = s->thumbnailer_ready &&
             pmsd_cds_thumbnailer_add_event_listener(&s->thumbnailer,
                                                     fs_sync_thumbnailer_event_listener, &s->head);
    }
    ok = ok && pu_scheduled_task_init(&s->scheduled_task, scheduled_sync, s, nullptr);
    if (!ok) {
        pu_log_ev(FS_SYNC_TAG, "the synchroniser could not be created");
        fs_sync_deinit(s);
        return false;
    }
    fill_operations(&s->head.ops);
    s->rdb = rdb;
    s->resources = resources;
    // Without a UPnP stack the scheduler is not set here, and x_start skips the schedule when it
    // is null.
    if (upnp != nullptr) s->scheduler = pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(upnp));
    return true;
}

// Must come before the start to set the first run. Later, a running schedule takes the new values
// when its next run works out the one after it, while a synchroniser started with interval 0 has
// no task that would read them.
void fs_sync_set_sync_schedule(fs_sync *sync, uint32_t interval, int32_t first_time) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    s->interval = interval;
    s->first_time = first_time;
}

// The crawler is part of the synchroniser, so the pointer is valid only as long as that object and
// must not be freed by the caller.
pcrawler_fs *fs_sync_get_crawler(fs_sync *sync) {
    return &fs_sync_impl_of(sync)->crawler;
}

pu_bool fs_sync_component_fs_get_sync_dir_list_handler(void *, pu_str_array *out, void *sync) {
    auto *s = static_cast<fs_sync *>(sync);
    return s->ops.get_sync_dir_list(s, out, nullptr);
}

// Queues the whole share that holds the path, not the single file, and leaves the crawl to the
// next idle event. Many calls for one share before then add it once. A path outside every share is
// ignored.
void fs_sync_thumbnailer_event_listener(pmsd_cds_thumbnailer *, const char *path, void *sync) {
    auto *s = fs_sync_impl_of(static_cast<fs_sync *>(sync));
    if (path == nullptr) return;
    pu_mutex_guard guard(&s->lock);
    const uint32_t shared = fs_sync_find_prefix_of(&s->shared_folders, path);
    if (shared < pu_array_count(&s->shared_folders.list)) {
        if (!fs_sync_queue_folder(s, pu_str_array_get_pos(&s->shared_folders, shared), nullptr)) {
            pu_log_wv(FS_SYNC_TAG, "could not queue the folder of %s", path);
        }
    }
}
