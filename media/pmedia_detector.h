// pmedia_detector: the file-system change detector. It watches a set of root folders
// recursively with Linux inotify on one thread of its own, collects each root's events until
// they have settled, and then reports per root the folders touched (sub-roots) and, when
// there are few, the entries that changed (evented paths). The automatic synchroniser owns a
// detector and turns each report into synchronisation work.
//
// Decisions a reader would not guess:
// - A batch of a root is reported once its first event is quiet_msec old and the root has had
//   no event for quiet_msec, so a burst gives one report; a batch of nothing but rewritten
//   files (only IN_CLOSE_WRITE) is dropped. At most five changed entries are listed; beyond
//   that, or after any event about a directory, a report names only the touched folders.
// - The lock guards the targets only while events are applied and roots change; the watch
//   thread never holds it while it waits, so a steady stream of events delays neither root
//   changes nor the reports of other roots.
// - Handlers run on the watch thread without the lock and receive copies, which stay valid
//   until the next pass, so a root removed meanwhile cannot pull the lists from under them.
// - A queue overflow makes every root report itself as a sub-root: a full rescan replaces the
//   changes that were lost.
// - Symbolic links are neither watched nor walked, so a link loop or a link out of a share is
//   harmless; a root itself may be a link.
// - The handlers and filters are set before the detector starts.
#pragma once

#include <atomic>

#include "util/net/pu_poll.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

typedef struct pmedia_detector pmedia_detector;

// The inotify mask of every watched directory.
#define PMEDIA_DETECTOR_WATCH_MASK 0x2000FCAu
// Events that touch a folder's entries: IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE,
// IN_DELETE.
#define PMEDIA_DETECTOR_ENTRY_MASK 0x3C8u
#define PMEDIA_DETECTOR_QUIET_MSEC 2000u
#define PMEDIA_DETECTOR_MAX_EVENTED 5u
// Longest event name accepted; a longer one fails the pass.
#define PMEDIA_DETECTOR_NAME_MAX 1024u

// One event as the event filter sees it.
typedef struct pmedia_detector_event {
    int32_t wd;
    uint32_t mask;
    uint32_t cookie;
    const char *name;  // the entry's name; NULL when the event has none
    const char *path;  // watched directory + name; NULL without a name or a known directory
} pmedia_detector_event;

typedef void (*pmedia_detector_root_handler)(const char *root, void *user);
typedef void (*pmedia_detector_sub_root_handler)(const char *root, const pu_str_array *sub_roots,
                                                 void *user);
typedef void (*pmedia_detector_event_handler)(const char *root, const pu_str_array *sub_roots,
                                              const pu_str_array *evented_paths, void *user);
// Filters return false to drop the event / to leave the directory (and all below) unwatched.
typedef pu_bool (*pmedia_detector_event_filter)(pmedia_detector *detector,
                                                const pmedia_detector_event *event, void *user);
typedef pu_bool (*pmedia_detector_watch_filter)(pmedia_detector *detector, const char *dir_path,
                                                void *user);

// One root folder and the directories watched below it.
typedef struct pmedia_detector_target {
    pmedia_detector *detector;
    char *root;                 // ends with "/"
    uint64_t first_event_msec;  // monotonic time of the batch's first event; 0 when none
    uint64_t last_event_msec;   // monotonic time of its last event
    pu_int_array wds;           // watch descriptors, parallel to dirs
    pu_str_array dirs;          // watched directories, each ending with "/"
    pu_str_array sub_roots;     // directories touched in the batch
    uint32_t max_evented;
    pu_str_array evented_paths;  // changed entries (directory + name), at most max_evented
    uint32_t evented_count;
    uint32_t event_mask;  // OR of the masks of the batch
} pmedia_detector_target;

struct pmedia_detector {
    int fd;  // the inotify instance, non-blocking
    pu_poll poll;
    pu_mutex mutex;  // guards targets
    std::atomic<uint32_t> quiet_msec;
    std::atomic<bool> cancel;
    pu_ptr_array targets;  // pmedia_detector_target *
    pmedia_detector_root_handler root_handler;
    void *root_user;
    pmedia_detector_sub_root_handler sub_root_handler;
    void *sub_root_user;
    pmedia_detector_event_handler event_handler;
    void *event_user;
    uintptr_t event_word;  // given with the event handler; not used
    pmedia_detector_event_filter event_filter;
    void *event_filter_user;
    pmedia_detector_watch_filter watch_filter;
    void *watch_filter_user;
    pu_thread thread;
    std::atomic<bool> running;
    pu_ptr_array reports;  // the last pass's reports; only the watch thread touches them
};

// Zeroes the record, creates the lock, the poll set and the inotify instance; quiet 2000 ms.
// On failure undoes what it made.
pu_bool pmedia_detector_init(pmedia_detector *detector);
// Stops the thread when it runs, closes the instance, frees every target and the poll set.
void pmedia_detector_deinit(pmedia_detector *detector);

void pmedia_detector_set_event_handler(pmedia_detector *detector,
                                       pmedia_detector_event_handler handler, void *user,
                                       uintptr_t word);
void pmedia_detector_set_root_handler(pmedia_detector *detector,
                                      pmedia_detector_root_handler handler, void *user);
void pmedia_detector_set_sub_root_handler(pmedia_detector *detector,
                                          pmedia_detector_sub_root_handler handler, void *user);
pu_bool pmedia_detector_set_event_filter(pmedia_detector *detector,
                                         pmedia_detector_event_filter filter, void *user);
pu_bool pmedia_detector_set_watch_filter(pmedia_detector *detector,
                                         pmedia_detector_watch_filter filter, void *user);
void pmedia_detector_set_quiet_msec(pmedia_detector *detector, uint32_t msec);
uint32_t pmedia_detector_get_quiet_msec(const pmedia_detector *detector);

// Roots ("/" is added when missing). Adding a root inside an existing one fails; an existing
// root inside the new one is replaced by it; an equal root succeeds without change. Removing
// a root that is not there succeeds.
pu_bool pmedia_detector_add_target_dir(pmedia_detector *detector, const char *path);
pu_bool pmedia_detector_remove_target_dir(pmedia_detector *detector, const char *path);
// Empties list, then copies the roots into it.
pu_bool pmedia_detector_get_target_dirs(pmedia_detector *detector, pu_str_array *list);

// Starts the watch thread; false when it already runs or cannot start.
pu_bool pmedia_detector_start(pmedia_detector *detector, size_t stack_size);
// Stops and joins the watch thread (within one wait slice of 100 ms); false when it did not
// run. Not to be called from a handler.
pu_bool pmedia_detector_stop(pmedia_detector *detector);
pu_bool pmedia_detector_get_thread(pmedia_detector *detector, pu_thread *thread);

// Watches path (ending with "/") and every directory below it that the watch filter accepts,
// subdirectories before their parents. The caller holds the detector's lock.
pu_bool pmedia_detector_target_add_watch_directory(pmedia_detector_target *target,
                                                   const char *path);
