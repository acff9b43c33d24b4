// The synchroniser's shared folders and shared file types (see fs_sync.h and
// fs_sync_list_file.h): loading both lists, sharing, unsharing and reconfiguring folders, the
// share-force folders, and changing, reading and resetting the file types. Every operation
// runs under the synchroniser's lock.
//
// Decisions a reader would not guess:
// - A change of the shared folders is worked out on a copy, written to the list file, and
//   only then applied, so a failed rewrite leaves both the file and the memory as they were
//   (the folders a new share would have absorbed stay shared, their tasks untouched).
// - Only an absolute path of an existing directory without empty, "." or ".." components can
//   become a shared folder: the prefix comparisons between shares rely on that spelling.
// - A file type's extension is kept in lower case, as the crawler compares it and as the list
//   file reads back.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/sync/fs_sync_list_file.h"
#include "server/sync/fs_sync_private.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

namespace {

// Maintains the shared-folder, share-force and file-type lists of one synchroniser. A folder edit
// copies two parallel arrays into a folders value, works out the next list there and writes it
// back; an edit of the shares also updates the list file, the crawler's tasks and the queue of
// pending folders. File types live in the crawler and in their own list file, so a change is
// stored in both, sets sync_all and, once the lock is dropped, calls process_pending through the
// operations table. Loading a list records its path, which the later rewrites need, so loading
// comes before changes of shares or types.
constexpr uint32_t kUnsharePauseMsec = 1000;

// A detached copy of a folder list: classes[i] belongs to paths[i], so both vectors must grow and
// shrink together. Being independent of the synchroniser's arrays, it can serve as the next state
// or as the state to roll back to.
struct folders {
    std::vector<std::string> paths;
    std::vector<uint32_t> classes;
};

// A text shorter than the prefix compares unequal, because substr stops at its end. With folder
// paths that end in "/", a prefix means the same folder or one inside it: "/media/music/cd1/"
// begins with "/media/music/", while "/media/music2/" does not.
bool begins_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Callers may pass no place for the code. The public operations clear it first, so a null code
// after a failure means that the cause has no code of its own.
void set_error(const char **error, const char *code) {
    if (error != nullptr) *error = code;
}

uint32_t count(const pu_str_array *list) {
    return pu_array_count(&list->list);
}

// Exact match only; a folder that merely lies inside a listed one is not found. This relies on
// pu_str_array_find giving an index at or past the count when nothing matches.
bool contains(const pu_str_array *list, const char *text) {
    return pu_str_array_find(list, text) < count(list);
}

// The loop is bounded by paths alone, so classes must hold at least as many entries.
folders read_folders(const pu_str_array *paths, const pu_uint32_array *classes) {
    folders f;
    for (uint32_t i = 0; i < count(paths); ++i) {
        f.paths.emplace_back(pu_str_array_get_pos(paths, i));
        f.classes.push_back(pu_uint32_array_get_pos(classes, i));
    }
    return f;
}

// The arrays are emptied first, so a failure leaves them with only the entries that were already
// copied. That is why add_shared_folder and unshare write their earlier copy back when this
// returns false.
bool write_folders(const folders &f, pu_str_array *paths, pu_uint32_array *classes) {
    pu_str_array_truncate(paths);
    pu_array_truncate(classes);
    for (size_t i = 0; i < f.paths.size(); ++i) {
        if (!pu_str_array_cato(paths, f.paths[i].c_str()) ||
            !pu_array_catn(classes, &f.classes[i], 1)) {
            return false;
        }
    }
    return true;
}

// Index of the first entry that text begins with; the size when none.
size_t prefix_of(const folders &f, std::string_view text) {
    // The text itself counts as its own prefix, so a folder already in the list is found just like
    // one inside a listed folder. A listed folder that lies inside text is not found; callers look
    // for those with the arguments of begins_with swapped.
    for (size_t i = 0; i < f.paths.size(); ++i) {
        if (begins_with(text, f.paths[i])) return i;
    }
    return f.paths.size();
}

// An absolute directory path without empty, "." or ".." components, ending in "/".
bool safe_spelling(std::string_view folder) {
    if (folder.empty() || folder.front() != '/' || folder.back() != '/') return false;
    // Starts after the leading slash, so "/" alone skips the loop and is accepted. For "/a//b/"
    // the parts are "a" and then an empty one between the two slashes, which rejects the path.
    size_t start = 1;
    while (start < folder.size()) {
        // A slash is found on each pass because the last character is one, so end is a valid
        // position and start finally reaches the size.
        const size_t end = folder.find('/', start);
        std::string_view part = folder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The spelling is tested first, so the file system is asked only about absolute paths without dot
// components. The directory must exist at the moment of sharing.
bool shareable(const std::string &folder) {
    if (safe_spelling(folder) && pu_file_is_dir(folder.c_str())) return true;
    pu_log_ev(FS_SYNC_TAG, "not an existing directory given by its absolute path: %s",
              folder.c_str());
    return false;
}

bool rewrite_folder_list(fs_sync_impl *s, const folders &f) {
    // The path is set by x_load_sync_dir_list. Without it there is nowhere to store the change, so
    // sharing and unsharing fail before memory is touched.
    if (s->folder_list_path == nullptr) {
        pu_log_ev(FS_SYNC_TAG, "no shared-folder list file was loaded");
        return false;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = true;
    for (size_t i = 0; ok && i < f.paths.size(); ++i) {
        ok = fs_sync_list_format_folder_line(f.paths[i].c_str(), f.classes[i], &text);
    }
    // An empty list is a valid result, as when the last share is removed: the buffer may then have
    // no first element to point at, so a zero-length text is written and the file becomes empty.
    ok =
        ok && fs_sync_list_write_atomic(s->temp_dir, s->folder_list_path,
                                        text.used > 0 ? pu_array_get_pos(&text, 0) : "", text.used);
    pu_array_free(&text);
    if (!ok) pu_log_ev(FS_SYNC_TAG, "could not rewrite %s", s->folder_list_path);
    return ok;
}

// A failed cancel is only logged, because by now the list file and the arrays already hold the new
// state.
void cancel_task(fs_sync_impl *s, const std::string &folder) {
    if (!pcrawler_fs_cancel_task(&s->crawler, folder.c_str())) {
        pu_log_wv(FS_SYNC_TAG, "could not cancel the task of %s", folder.c_str());
    }
}

// Adds a shared folder: the folders inside it are absorbed; the list file is rewritten first.
bool add_shared_folder(fs_sync_impl *s, const std::string &folder, uint32_t media_class,
                       const char **error) {
    // This copy has two uses: the next list is derived from it, and it is written back if the
    // arrays cannot take that list.
    folders current = read_folders(&s->shared_folders, &s->shared_classes);
    if (prefix_of(current, folder) < current.paths.size()) {
        set_error(error, FS_SYNC_ERROR_ALREADY_SHARED);
        return false;
    }
    if (!shareable(folder)) return false;
    folders next;
    std::vector<std::string> absorbed;
    // With "/m/a/" and "/v/" shared, adding "/m/" moves "/m/a/" to absorbed and keeps "/v/",
    // giving "/v/", "/m/". An absorbed folder's own media class is dropped; the new folder's class
    // covers it from now on.
    for (size_t i = 0; i < current.paths.size(); ++i) {
        if (begins_with(current.paths[i], folder)) {
            absorbed.push_back(current.paths[i]);
        } else {
            next.paths.push_back(current.paths[i]);
            next.classes.push_back(current.classes[i]);
        }
    }
    next.paths.push_back(folder);
    next.classes.push_back(media_class);
    if (!rewrite_folder_list(s, next)) return false;
    if (!write_folders(next, &s->shared_folders, &s->shared_classes)) {
        write_folders(current, &s->shared_folders, &s->shared_classes);
        return false;
    }
    // Tasks are cancelled only after the new list is both on disk and in memory, so an earlier
    // failure leaves the inner folders' tasks running. The new folder is then queued, and a
    // failure to queue it is logged without undoing the share.
    for (const std::string &inner : absorbed) cancel_task(s, inner);
    if (!fs_sync_queue_folder(s, folder.c_str(), nullptr)) {
        pu_log_wv(FS_SYNC_TAG, "could not queue %s", folder.c_str());
    }
    pu_log_iv(FS_SYNC_TAG, "shared dir (path: %s)", folder.c_str());
    return true;
}

// Slot 9.
pu_bool x_get_sync_dir_list(fs_sync *sync, pu_str_array *out, pu_uint32_array *classes) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    // The paths may already have been copied to out when copying the classes fails, so the outputs
    // count only on success. A caller that needs no classes passes null.
    if (!pu_str_array_copy(out, &s->shared_folders)) return false;
    return classes == nullptr || pu_uint32_array_copy(classes, &s->shared_classes);
}

bool remember(char **field, const char *path) {
    // The copy is made before the old path is freed, so when memory runs out the field still holds
    // the previous path.
    char *copy = strdup(path);
    if (copy == nullptr) return false;
    free(*field);
    *field = copy;
    return true;
}

// Slot 11.
pu_bool x_load_sync_dir_list(fs_sync *sync, const char *path) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    // The path is kept even if reading the file fails below. A list file that does not exist yet
    // therefore still gives later shares a place to write to.
    if (path == nullptr || !remember(&s->folder_list_path, path)) return false;
    pu_str_array lines;
    pu_str_array_init(&lines);
    pu_bool missing = false;
    if (!fs_sync_list_read_lines(path, &lines, &missing)) {
        if (missing) {
            pu_log_ev(nullptr, "failed to open syn_dirs_file (%s)", path);
        } else {
            pu_log_ev(FS_SYNC_TAG, "%s: a line is too long or the file unreadable", path);
        }
        pu_str_array_free(&lines);
        return false;
    }
    // Lines are collected here first, and one bad line rejects the whole file, so the current
    // shares stay in force unless every line parses.
    folders read;
    bool ok = true;
    pu_uchar_array folder;
    pu_uchar_array_init(&folder);
    for (uint32_t i = 0; ok && i < count(&lines); ++i) {
        uint32_t media_class = 0;
        if (!fs_sync_list_parse_folder_line(pu_str_array_get_pos(&lines, i), &folder,
                                            &media_class)) {
            pu_log_ev(FS_SYNC_TAG, "could not get the media class");
            ok = false;
        } else if (pu_uchar_array_str(&folder)[0] == '\0') {
            pu_log_ev(FS_SYNC_TAG, "no sync target path in dir_list");
            ok = false;
        } else {
            std::string f;
            // The result can be ignored: it is false only for an empty path, which the branch
            // above has ruled out. A line without the final slash gets one here, as the prefix
            // comparisons need it.
            fs_sync_folder_path(pu_uchar_array_str(&folder), &f);
            read.paths.push_back(f);
            read.classes.push_back(media_class);
        }
    }
    pu_array_free(&folder);
    pu_str_array_free(&lines);
    ok = ok && write_folders(read, &s->shared_folders, &s->shared_classes);
    if (ok) s->sync_all = true;
    return ok;
}

// Slot 14.
pu_bool x_share_folder(fs_sync *sync, const char *path, pu_bool persistent, uint32_t media_class,
                       const char **error) {
    auto *s = fs_sync_impl_of(sync);
    set_error(error, nullptr);
    std::string folder;
    if (!fs_sync_folder_path(path, &folder)) return false;
    pu_mutex_guard guard(&s->lock);
    if (!add_shared_folder(s, folder, media_class, error)) return false;
    // The folder is already shared at this point. Sharing it again after an unshare does not add a
    // second persistent entry.
    if (persistent && !contains(&s->persistent_folders, folder.c_str())) {
        return pu_str_array_cato(&s->persistent_folders, folder.c_str());
    }
    return true;
}

// Slot 15.
pu_bool x_share_folder_force(fs_sync *sync, const char *path, uint32_t media_class) {
    auto *s = fs_sync_impl_of(sync);
    std::string folder;
    if (!fs_sync_folder_path(path, &folder)) return false;
    pu_mutex_guard guard(&s->lock);
    // A folder at or below an existing share-force folder is refused here, whereas
    // x_set_share_force reports success in the same case.
    if (fs_sync_find_prefix_of(&s->force_folders, folder.c_str()) < count(&s->force_folders)) {
        return false;
    }
    folders force = read_folders(&s->force_folders, &s->force_classes);
    folders kept;
    // Share-force folders inside the new one are dropped, since it covers them. With "/m/a/"
    // forced, forcing "/m/" leaves just "/m/".
    for (size_t i = 0; i < force.paths.size(); ++i) {
        if (begins_with(force.paths[i], folder)) continue;
        kept.paths.push_back(force.paths[i]);
        kept.classes.push_back(force.classes[i]);
    }
    kept.paths.push_back(folder);
    kept.classes.push_back(media_class);
    if (!write_folders(kept, &s->force_folders, &s->force_classes)) {
        write_folders(force, &s->force_folders, &s->force_classes);
        return false;
    }
    // Sharing it absorbs the shared folders inside it, itself included, unless a shared folder
    // already holds it.
    folders shared = read_folders(&s->shared_folders, &s->shared_classes);
    // The folder's own entry is left out, as add_shared_folder would otherwise find it and refuse
    // the folder as already shared. Removing it and adding it again is how it takes the new media
    // class.
    folders outside;
    for (size_t i = 0; i < shared.paths.size(); ++i) {
        if (shared.paths[i] == folder) continue;
        outside.paths.push_back(shared.paths[i]);
        outside.classes.push_back(shared.classes[i]);
    }
    // A shared ancestor already publishes the folder, so the shares, the list file and the queue
    // stay as they are. The given class is then recorded only in the share-force list, for use if
    // that ancestor is unshared later.
    if (prefix_of(outside, folder) < outside.paths.size()) return true;
    // This changes memory only. add_shared_folder reads the shares from s, so it must find the
    // folder gone there, and it then writes the list file once with the folder back in. If it
    // fails, the earlier shares are restored.
    if (!write_folders(outside, &s->shared_folders, &s->shared_classes)) {
        write_folders(shared, &s->shared_folders, &s->shared_classes);
        return false;
    }
    if (!add_shared_folder(s, folder, media_class, nullptr)) {
        write_folders(shared, &s->shared_folders, &s->shared_classes);
        return false;
    }
    return true;
}

// Slot 16.
pu_bool x_set_share_force(fs_sync *sync, const char *path, pu_bool enable) {
    auto *s = fs_sync_impl_of(sync);
    std::string folder;
    if (!fs_sync_folder_path(path, &folder)) return false;
    pu_mutex_guard guard(&s->lock);
    folders force = read_folders(&s->force_folders, &s->force_classes);
    folders next;
    // Disabling needs an exact match and touches no share. A folder that is not in the list leaves
    // it unchanged and still counts as success.
    if (!enable) {
        for (size_t i = 0; i < force.paths.size(); ++i) {
            if (force.paths[i] == folder) continue;
            next.paths.push_back(force.paths[i]);
            next.classes.push_back(force.classes[i]);
        }
        return write_folders(next, &s->force_folders, &s->force_classes);
    }
    // The folder may be a share itself or lie inside one, which is the usual way to protect a
    // subfolder: with "/m/" shared, "/m/a/" can be enabled.
    if (fs_sync_find_prefix_of(&s->shared_folders, folder.c_str()) >= count(&s->shared_folders)) {
        pu_log_ev(FS_SYNC_TAG,
                  "Can't be enabled share force because this directory isn't shared : %s",
                  folder.c_str());
        return false;
    }
    if (prefix_of(force, folder) < force.paths.size()) {
        pu_log_iv(FS_SYNC_TAG, "This directory or ancestor was already enabled share force : %s",
                  folder.c_str());
        return true;
    }
    for (size_t i = 0; i < force.paths.size(); ++i) {
        if (begins_with(force.paths[i], folder)) {
            pu_log_iv(FS_SYNC_TAG, "This descendant directory is disabled share force : %s",
                      force.paths[i].c_str());
            continue;
        }
        next.paths.push_back(force.paths[i]);
        next.classes.push_back(force.classes[i]);
    }
    next.paths.push_back(folder);
    // The caller gives no media class here, so all classes are recorded. The value matters when
    // unshare turns this entry into a share of its own.
    next.classes.push_back(PCRAWLER_FS_MEDIA_CLASS_ALL);
    if (!write_folders(next, &s->force_folders, &s->force_classes)) {
        write_folders(force, &s->force_folders, &s->force_classes);
        return false;
    }
    return true;
}

// The checks of unshare and set_shared_folder; the share-force code is the caller's.
bool unshare_checks(fs_sync_impl *s, const std::string &folder, const char *force_code,
                    const char **error) {
    // The share-force test comes first, so a folder in both lists gets the caller's share-force
    // code. Both tests are exact: with "/m/" shared, "/m/a/" is reported as not shared, although
    // its content is published.
    if (contains(&s->force_folders, folder.c_str())) {
        set_error(error, force_code);
        return false;
    }
    if (!contains(&s->shared_folders, folder.c_str())) {
        set_error(error, FS_SYNC_ERROR_NOT_SHARED);
        return false;
    }
    return true;
}

bool unshare(fs_sync_impl *s, const std::string &folder, pu_bool erase_force) {
    folders current = read_folders(&s->shared_folders, &s->shared_classes);
    folders next;
    for (size_t i = 0; i < current.paths.size(); ++i) {
        if (current.paths[i] == folder) continue;
        next.paths.push_back(current.paths[i]);
        next.classes.push_back(current.classes[i]);
    }
    // From here on the order matters: file, memory, queue, task, and only then the erase. Removing
    // the folder from the queue and cancelling its task come before the erase so that neither puts
    // the content back.
    if (!rewrite_folder_list(s, next)) return false;
    if (!write_folders(next, &s->shared_folders, &s->shared_classes)) {
        write_folders(current, &s->shared_folders, &s->shared_classes);
        return false;
    }
    const uint32_t queued = pu_str_array_find(&s->pending_folders, folder.c_str());
    if (queued < count(&s->pending_folders)) pu_str_array_remove(&s->pending_folders, queued);
    cancel_task(s, folder);
    // The pause lies between cancelling the task and erasing its content. The lock is held
    // throughout, so every unshare makes other operations that need the lock wait at least this
    // long.
    pu_thread_sleep(kUnsharePauseMsec);
    // A failure here does not bring the share back: the list file and the arrays already lack the
    // folder.
    if (!pcrawler_fs_erase(&s->crawler, folder.c_str(), erase_force)) {
        pu_log_ev(FS_SYNC_TAG, "could not erase %s", folder.c_str());
        return false;
    }
    // Share-force folders stay published; those still inside a share fail quietly.
    const folders force = read_folders(&s->force_folders, &s->force_classes);
    // With "/m/" shared and "/m/a/" forced, unsharing "/m/" erases its content and then makes
    // "/m/a/" a share with its recorded class, which also rewrites the list file and queues it.
    for (size_t i = 0; i < force.paths.size(); ++i) {
        add_shared_folder(s, force.paths[i], force.classes[i], nullptr);
    }
    return true;
}

// Slot 17.
pu_bool x_unshare_folder(fs_sync *sync, const char *path, pu_bool erase_force, const char **error) {
    auto *s = fs_sync_impl_of(sync);
    set_error(error, nullptr);
    std::string folder;
    if (!fs_sync_folder_path(path, &folder)) return false;
    pu_mutex_guard guard(&s->lock);
    return unshare_checks(s, folder, FS_SYNC_ERROR_SHARE_FORCE, error) &&
           unshare(s, folder, erase_force);
}

// Slot 18.
pu_bool x_set_shared_folder(fs_sync *sync, const char *path, uint32_t media_class,
                            const char **error) {
    auto *s = fs_sync_impl_of(sync);
    set_error(error, nullptr);
    std::string folder;
    if (!fs_sync_folder_path(path, &folder)) return false;
    pu_mutex_guard guard(&s->lock);
    // The directory is checked before unshare, because a folder that has vanished would otherwise
    // lose its share and then fail to be added again. Share-force folders inside it, which unshare
    // turns into shares, are absorbed again by add_shared_folder.
    return unshare_checks(s, folder, FS_SYNC_ERROR_SET_SHARE_FORCE, error) && shareable(folder) &&
           unshare(s, folder, false) && add_shared_folder(s, folder, media_class, error);
}

// File types.

bool read_types(const char *path, pu_multi_param *types, pu_bool *missing) {
    // Parsed lines are added to types, which is not emptied here; a caller that reuses an array
    // must truncate it first. On failure types may hold the lines before the bad one.
    pu_str_array lines;
    pu_str_array_init(&lines);
    bool ok = fs_sync_list_read_lines(path, &lines, missing);
    for (uint32_t i = 0; ok && i < count(&lines); ++i) {
        ok = fs_sync_list_parse_type_line(pu_str_array_get_pos(&lines, i), types);
    }
    pu_str_array_free(&lines);
    return ok;
}

// For "/conf/types" this gives "/conf/types.default", the copy that x_reset_shared_file_type_list
// restores from.
std::string default_path(const char *path) {
    return std::string(path) + ".default";
}

// Slot 10.
pu_bool x_load_shared_file_type_list(fs_sync *sync, const char *path) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    if (path == nullptr || !remember(&s->type_list_path, path)) return false;
    pu_multi_param types;
    pu_str_array_init(&types);
    pu_bool missing = false;
    bool ok = read_types(path, &types, &missing);
    if (!ok) {
        if (missing) {
            pu_log_ev(nullptr, "failed to open (%s)", path);
        } else {
            pu_log_ev(FS_SYNC_TAG, "%s: a line is too long or does not split", path);
        }
    }
    ok = ok && pcrawler_fs_set_shared_file_types(&s->crawler, &types);
    pu_str_array_free(&types);
    const std::string factory = default_path(path);
    // The copy is made only when none exists and only after the list has been read and accepted by
    // the crawler. Later loads therefore keep the first copy, even though the list itself has been
    // changed since.
    if (ok && !pu_file_is_file(factory.c_str()) && !pu_file_copy(path, factory.c_str())) {
        pu_log_ev(FS_SYNC_TAG, "could not copy %s to %s", path, factory.c_str());
        ok = false;
    }
    return ok;
}

// Names are the MIME types and values the extensions, so several extensions of one MIME type share
// a name.
uint32_t distinct_types(const pu_multi_param *types) {
    pu_str_array names;
    pu_str_array_init(&names);
    pu_multi_param_get_names(types, &names);
    const uint32_t n = count(&names);
    pu_str_array_free(&names);
    return n;
}

bool rewrite_type_list(fs_sync_impl *s, const pu_multi_param *types) {
    if (s->type_list_path == nullptr) {
        pu_log_ev(FS_SYNC_TAG, "no shared file-type list file was loaded");
        return false;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const bool ok =
        fs_sync_list_format_types(types, &text) &&
        fs_sync_list_write_atomic(s->temp_dir, s->type_list_path,
                                  text.used > 0 ? pu_array_get_pos(&text, 0) : "", text.used);
    pu_array_free(&text);
    if (!ok) pu_log_ev(FS_SYNC_TAG, "could not rewrite %s", s->type_list_path);
    return ok;
}

// Works on its own copy because the conversion is done in place.
std::string lower(const char *text) {
    std::string out = text;
    pu_str_case_lower(out.data());
    return out;
}

enum class type_change { set, remove, remove2 };

// The three changes of the file types; on success the requests are processed once the lock
// is released.
bool change_types(fs_sync_impl *s, type_change kind, const char *extensions, const char *mime_types,
                  pu_bool *changed) {
    if (changed != nullptr) *changed = false;
    // Only the plain removal goes by extension alone; the other two changes need a MIME type for
    // each extension.
    if (extensions == nullptr || (kind != type_change::remove && mime_types == nullptr)) {
        return false;
    }
    bool ok = true;
    {
        pu_mutex_guard guard(&s->lock);
        pu_multi_param types;
        pu_str_array_init(&types);
        pu_str_array exts, mimes;
        pu_str_array_init(&exts);
        pu_str_array_init(&mimes);
        // The edit starts from the crawler's current types, not from the file. Until the crawler
        // accepts the result, only this local copy is altered.
        ok = pcrawler_fs_get_shared_file_types(&s->crawler, &types) &&
             pu_csv_split(extensions, &exts) &&
             (kind == type_change::remove || pu_csv_split(mime_types, &mimes));
        // The lists are matched by position: "mp3,avi" needs exactly two MIME types, the first for
        // mp3. Unequal lengths fail before anything is altered.
        if (ok && kind != type_change::remove && count(&exts) != count(&mimes)) ok = false;
        const uint32_t before = ok ? distinct_types(&types) : 0;
        bool modified = false;
        for (uint32_t i = 0; ok && i < count(&exts); ++i) {
            const std::string ext = lower(pu_str_array_get_pos(&exts, i));
            const char *mime =
                kind == type_change::remove ? nullptr : pu_str_array_get_pos(&mimes, i);
            if (kind == type_change::set) {
                if (pu_multi_param_contains(&types, mime, ext.c_str())) continue;
                ok = pu_multi_param_add(&types, mime, ext.c_str());
                modified = true;
            } else if (kind == type_change::remove) {
                // The length before and after tells whether a pair was removed; the call's own
                // result only decides whether to go on.
                const uint32_t n = pu_multi_param_length(&types);
                ok = pu_multi_param_remove_by_value(&types, ext.c_str());
                modified = modified || pu_multi_param_length(&types) != n;
            } else if (pu_multi_param_contains(&types, mime, ext.c_str())) {
                // A pair that cannot be removed is logged and skipped, so the remaining pairs are
                // still handled and the request does not fail for it.
                if (!pu_multi_param_remove(&types, mime, ext.c_str())) {
                    pu_log_wv(FS_SYNC_TAG, "could not remove %s (%s)", ext.c_str(), mime);
                } else {
                    modified = true;
                }
            }
        }
        // A request that alters nothing, such as adding a pair already present, writes no file and
        // still succeeds.
        if (ok && modified) {
            ok = rewrite_type_list(s, &types) &&
                 pcrawler_fs_set_shared_file_types(&s->crawler, &types);
            if (ok) {
                // This compares the number of names, not the pairs. Adding a second extension to a
                // known MIME type is stored and sets sync_all, yet leaves changed false.
                if (changed != nullptr) *changed = distinct_types(&types) != before;
                s->sync_all = true;
            }
        }
        pu_str_array_free(&types);
        pu_str_array_free(&exts);
        pu_str_array_free(&mimes);
    }
    // Called after the inner block has released the lock, and through the table, so that whichever
    // function the slot holds is run. It is called even when nothing was modified.
    if (ok) s->head.ops.process_pending(&s->head);
    return ok;
}

// Slots 19 to 21.
pu_bool x_set_shared_file_type_list(fs_sync *sync, const char *extensions, const char *mime_types,
                                    pu_bool *changed) {
    return change_types(fs_sync_impl_of(sync), type_change::set, extensions, mime_types, changed);
}

pu_bool x_remove_shared_file_type_list(fs_sync *sync, const char *extensions, pu_bool *changed) {
    return change_types(fs_sync_impl_of(sync), type_change::remove, extensions, nullptr, changed);
}

pu_bool x_remove_shared_file_type_list2(fs_sync *sync, const char *extensions,
                                        const char *mime_types, pu_bool *changed) {
    return change_types(fs_sync_impl_of(sync), type_change::remove2, extensions, mime_types,
                        changed);
}

// Slot 22.
pu_bool x_get_shared_file_type_list(fs_sync *sync, pu_uchar_array *extensions,
                                    pu_uchar_array *mime_types) {
    auto *s = fs_sync_impl_of(sync);
    pu_mutex_guard guard(&s->lock);
    pu_multi_param types;
    pu_str_array_init(&types);
    pu_str_array exts, mimes;
    pu_str_array_init(&exts);
    pu_str_array_init(&mimes);
    bool ok = pcrawler_fs_get_shared_file_types(&s->crawler, &types);
    // Each pair fills the same position in both outputs, so a MIME type is repeated for each of
    // its extensions. Pairs (audio/mpeg, mp3) and (audio/mpeg, mp2) give two extensions and
    // audio/mpeg twice, the form that change_types accepts.
    for (uint32_t i = 0; ok && i < pu_multi_param_length(&types); ++i) {
        ok = pu_str_array_cato(&exts, pu_multi_param_get_value(&types, static_cast<int32_t>(i))) &&
             pu_str_array_cato(&mimes, pu_multi_param_get_name(&types, static_cast<int32_t>(i)));
    }
    ok = ok && pu_csv_make(&exts, extensions) && pu_csv_make(&mimes, mime_types);
    pu_str_array_free(&types);
    pu_str_array_free(&exts);
    pu_str_array_free(&mimes);
    return ok;
}

// Slot 23.
pu_bool x_reset_shared_file_type_list(fs_sync *sync, pu_bool *changed) {
    auto *s = fs_sync_impl_of(sync);
    if (changed != nullptr) *changed = false;
    bool ok = true;
    {
        pu_mutex_guard guard(&s->lock);
        // Returning here is fine for cleanup: the arrays are not yet set up and the guard releases
        // the lock.
        if (s->type_list_path == nullptr) return false;
        const char *path = s->type_list_path;
        const std::string factory = default_path(path);
        pu_multi_param now, original;
        pu_str_array_init(&now);
        pu_str_array_init(&original);
        // The list file is compared with its default copy, so the crawler's types are not
        // consulted. If either file cannot be read, the reset fails and leaves the list file
        // alone.
        ok = read_types(path, &now, nullptr) && read_types(factory.c_str(), &original, nullptr);
        if (ok && pu_str_array_diff(&now, &original) != 0) {
            // The default is copied to a temporary name beside the list and then renamed over it,
            // so a copy that fails midway leaves the list file as it was. The leftover is removed
            // on failure.
            const std::string temp = std::string(path) + ".tmp";
            ok = pu_file_copy(factory.c_str(), temp.c_str()) && pu_file_rename(temp.c_str(), path);
            if (!ok) pu_file_remove(temp.c_str());
            // Emptied because read_types adds to what is there. The list is read again from its
            // final place, so the crawler gets what the file now holds.
            pu_str_array_truncate(&now);
            ok = ok && read_types(path, &now, nullptr) &&
                 pcrawler_fs_set_shared_file_types(&s->crawler, &now);
            if (ok) {
                if (changed != nullptr) *changed = true;
                s->sync_all = true;
            }
        }
        if (!ok) pu_log_ev(FS_SYNC_TAG, "could not reset %s", path);
        pu_str_array_free(&now);
        pu_str_array_free(&original);
    }
    if (ok) s->head.ops.process_pending(&s->head);
    return ok;
}

}  // namespace

// Assigns only the slots implemented here and leaves the others as they are, so the rest of the
// table must be filled elsewhere. The functions are local to this module, which makes the table
// their only way in.
void fs_sync_shares_fill_operations(fs_sync_operations *ops) {
    ops->get_sync_dir_list = x_get_sync_dir_list;
    ops->load_shared_file_type_list = x_load_shared_file_type_list;
    ops->load_sync_dir_list = x_load_sync_dir_list;
    ops->share_folder = x_share_folder;
    ops->share_folder_force = x_share_folder_force;
    ops->set_share_force = x_set_share_force;
    ops->unshare_folder = x_unshare_folder;
    ops->set_shared_folder = x_set_shared_folder;
    ops->set_shared_file_type_list = x_set_shared_file_type_list;
    ops->remove_shared_file_type_list = x_remove_shared_file_type_list;
    ops->remove_shared_file_type_list2 = x_remove_shared_file_type_list2;
    ops->get_shared_file_type_list = x_get_shared_file_type_list;
    ops->reset_shared_file_type_list = x_reset_shared_file_type_list;
}
