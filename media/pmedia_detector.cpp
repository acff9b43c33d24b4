// The file-system change detector.
//
// One pass of the watch thread: re-check the roots (a root folder that vanished loses its
// watches, one that came back is watched again), wait up to a second for events, then read
// and apply them until every root with a batch has been quiet for quiet_msec or nothing more
// comes, and finally hand the reports of the settled roots to the handlers. The lock is taken
// for the re-check, for each block of events read and for the report step, never across a
// wait or a handler call.
//
// Watch descriptors that the kernel drops (IN_IGNORED: the directory is gone or unmounted)
// and the directories below a folder that was deleted or moved away are forgotten at once, so
// their paths cannot be reported for events of a reused descriptor, and a folder moved out of
// a share is no longer watched.
#include "media/pmedia_detector.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

const char kTag[] = "pmedia_detector";
const uint32_t kPassWaitMsec = 1000;
// Longest single poll. stopping() is looked at again between slices, so a wait of any length
// notices a stop within about this time even if nothing wakes the poll.
const uint32_t kSliceMsec = 100;
const uint32_t kPauseMsec = 100;
const uint32_t kFloodEvents = 64;
const uint32_t kFloodPauseMsec = 10;

// Events the event filter dropped, over the whole process, and the last one dropped.
std::atomic<uint32_t> g_ignored_count{0};
// -2 is not a descriptor inotify hands out, so the first dropped event counts as a change and is
// logged.
std::atomic<int32_t> g_last_ignored_wd{-2};
std::atomic<uint32_t> g_last_ignored_mask{0};

// A copy of one target's settled batch. The handlers read this copy without the lock, so the
// target may change or be freed meanwhile. Entries belong to detector->reports and last until
// free_reports runs, at the next collection or in deinit.
struct report {
    char *root;
    pu_str_array sub_roots;
    pu_str_array evented_paths;
};

// A NUL-terminated string builder on a byte array.
class text {
public:
    text() { pu_uchar_array_init(&a_); }
    ~text() { pu_array_free(&a_); }
    text(const text &) = delete;
    text &operator=(const text &) = delete;
    text &set(std::string_view s) {
        pu_array_truncate(&a_);
        return cat(s);
    }
    // Once something was set, the array ends in a NUL that used counts. It is taken off, the bytes
    // are appended and a new NUL is written: "/a/" has used 4, and adding "b" goes 4, 3, 4, 5 with
    // a view of 4 characters.
    text &cat(std::string_view s) {
        if (a_.used > 0) pu_array_remove_end(&a_);
        pu_array_catn(&a_, s.data(), static_cast<uint32_t>(s.size()));
        pu_uchar_array_cat0(&a_);
        return *this;
    }
    bool ok() const { return !a_.failed; }
    const char *str() const { return pu_uchar_array_str(&a_); }
    // Before the first set the array is empty and has no NUL; the test keeps used - 1 from
    // wrapping below zero.
    std::string_view view() const { return a_.used ? std::string_view(str(), a_.used - 1) : ""; }

private:
    pu_uchar_array a_;
};

// Never returns 0, because a first_event_msec of 0 means that no batch is pending. A clock that
// reads 0 or cannot be read gives 1.
uint64_t now_msec() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t ? t : 1;
}

// cancel ends the current pass only, since pass() clears it at its start; running stays false
// after a stop. Both are needed: if pass() clears cancel just after a stop set it, running still
// ends the waits.
bool stopping(const pmedia_detector *d) {
    return !d->running.load() || d->cancel.load();
}

// A plain byte comparison; equal strings match too. Directory paths are compared with their final
// "/", which keeps "/m/ab/" from passing as something below "/m/a/".
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A directory path without its final "/" ("/" stays).
std::string_view without_slash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The path names a directory; a final symbolic link is followed only when follow is set.
bool is_dir(const char *path, bool follow) {
    // With a final "/" lstat would resolve a symbolic link and report the folder behind it, so the
    // slash comes off first. Any failure, be it memory, a missing path or no permission, reads as
    // "not a directory".
    text t;
    t.set(without_slash(path));
    struct stat st;
    if (!t.ok() || (follow ? stat(t.str(), &st) : lstat(t.str(), &st)) != 0) return false;
    return S_ISDIR(st.st_mode);
}

pmedia_detector_target *target_at(const pmedia_detector *d, uint32_t i) {
    return static_cast<pmedia_detector_target *>(pu_ptr_array_get_pos(&d->targets, i));
}

uint32_t target_count(const pmedia_detector *d) {
    return pu_array_count(&d->targets);
}

// One descriptor can stand in several entries: inotify returns the same number when the same
// directory is added again through another path, for instance by way of a linked root.
uint32_t wd_occurrences(const pmedia_detector_target *t, int32_t wd) {
    uint32_t n = 0, count = pu_array_count(&t->wds);
    for (uint32_t i = 0; i < count; ++i) n += pu_int_array_get(&t->wds, i) == wd;
    return n;
}

// wds and dirs are parallel: index i in both describes one watched directory. They have to shrink
// together, or events would be given the path of another folder.
void drop_entry(pmedia_detector_target *t, uint32_t i) {
    pu_array_remove(&t->wds, i);
    pu_str_array_remove(&t->dirs, i);
}

// Forgets every watched directory at or below path, removing the kernel's watch where no
// other entry shares it.
void remove_below(pmedia_detector_target *t, std::string_view path) {
    // Entries are visited from the end, so removing one does not shift those still to be looked
    // at.
    pmedia_detector *d = t->detector;
    for (uint32_t i = pu_array_count(&t->wds); i-- > 0;) {
        const char *dir = pu_str_array_get_pos(&t->dirs, i);
        if (!dir || !starts_with(dir, path)) continue;
        pu_log_dv(kTag, "removed dir: (%s)", dir);
        int32_t wd = pu_int_array_get(&t->wds, i);
        uint32_t everywhere = 0;
        for (uint32_t k = 0; k < target_count(d); ++k)
            everywhere += wd_occurrences(target_at(d, k), wd);
        // The kernel's watch goes only when the single entry left for wd, over the listed targets,
        // is this one; otherwise the other entry would fall silent. The kernel answers the removal
        // with IN_IGNORED, which by then finds no entry.
        if (everywhere == 1 && wd_occurrences(t, wd) == 1) {
            inotify_rm_watch(d->fd, wd);
            pu_log_dv(kTag, "  removed wd: [%u]", static_cast<uint32_t>(wd));
        }
        drop_entry(t, i);
    }
}

// The kernel dropped wd: forget it wherever it is listed.
void forget_wd(pmedia_detector *d, int32_t wd) {
    // No inotify_rm_watch here, since the kernel has already released the descriptor. Only the
    // entries go.
    for (uint32_t k = 0; k < target_count(d); ++k) {
        pmedia_detector_target *t = target_at(d, k);
        for (uint32_t i = pu_array_count(&t->wds); i-- > 0;)
            if (pu_int_array_get(&t->wds, i) == wd) drop_entry(t, i);
    }
}

// The zeroed record has no pending batch and an empty event mask. It watches nothing yet and is
// not in detector->targets; both are left to the caller.
pmedia_detector_target *target_create(pmedia_detector *d, const char *root) {
    auto *t = static_cast<pmedia_detector_target *>(pu_alloc_zero(sizeof(pmedia_detector_target)));
    if (!t) return nullptr;
    t->detector = d;
    pu_int_array_init(&t->wds);
    pu_str_array_init(&t->dirs);
    pu_str_array_init(&t->sub_roots);
    pu_str_array_init(&t->evented_paths);
    t->max_evented = PMEDIA_DETECTOR_MAX_EVENTED;
    if (!pu_str_clone(root, &t->root)) {
        pu_alloc_free(t);
        return nullptr;
    }
    return t;
}

// Watches are dropped first, while root, wds and dirs still exist. The slot in detector->targets
// is not touched here.
void target_free(pmedia_detector_target *t) {
    remove_below(t, t->root);
    pu_array_free(&t->wds);
    pu_str_array_free(&t->dirs);
    pu_str_array_free(&t->sub_roots);
    pu_str_array_free(&t->evented_paths);
    pu_alloc_free(t->root);
    pu_alloc_free(t);
}

// Opens a batch or prolongs it. first_event_msec is set once and serves as the "pending" flag;
// last_event_msec moves with each event and restarts the quiet period.
void mark(pmedia_detector_target *t) {
    uint64_t now = now_msec();
    if (t->first_event_msec == 0) t->first_event_msec = now;
    t->last_event_msec = now;
}

// path with a "/" added when it has none; false for an empty path.
bool root_of(const char *path, text *root) {
    // Gives roots one spelling, so that "/srv/media" and "/srv/media/" name the same target and
    // prefix tests end at a folder boundary.
    if (!path || !*path) return false;
    root->set(path);
    if (root->view().back() != '/') root->cat("/");
    return root->ok();
}

// The caller holds the lock. An empty wds list stands for "not watched", so a root whose folder
// was missing, or whose watching failed entirely, is tried again on the next pass. mark() opens a
// batch without event bits or sub-roots, and the change of the root is then reported like any
// other.
void recheck_roots(pmedia_detector *d) {
    for (uint32_t k = 0; k < target_count(d); ++k) {
        pmedia_detector_target *t = target_at(d, k);
        bool watched = pu_array_count(&t->wds) > 0;
        bool dir = is_dir(t->root, true);
        if (watched && !dir) {
            pu_log_dv(kTag, "removed watch dir in target: %s", t->root);
            remove_below(t, t->root);
            mark(t);
        } else if (!watched && dir) {
            pu_log_dv(kTag, "readded watch dir in target: %s", t->root);
            pmedia_detector_target_add_watch_directory(t, t->root);
            mark(t);
        }
    }
}

bool wait_readable(pmedia_detector *d, uint32_t msec) {
    const uint64_t deadline = now_msec() + msec;
    // With 250 ms the polls last 100, 100 and 50 ms. The deadline is tested after the poll, so a
    // wait of 0 still checks the descriptor once. False means either a timeout or a stop; callers
    // that care ask stopping().
    for (;;) {
        if (stopping(d)) return false;
        uint64_t now = now_msec();
        uint32_t slice =
            now >= deadline ? 0
                            : static_cast<uint32_t>(std::min<uint64_t>(kSliceMsec, deadline - now));
        if (pu_poll_wait_read(&d->poll, d->fd, static_cast<int32_t>(slice))) return true;
        if (now_msec() >= deadline) return false;
    }
}

void pause(pmedia_detector *d, uint32_t msec) {
    const uint64_t deadline = now_msec() + msec;
    for (uint64_t now = now_msec(); !stopping(d) && now < deadline; now = now_msec()) {
        uint32_t ready = 0;
        // The outcome in ready is not used: only the deadline or a stop ends the pause, and events
        // that arrive meanwhile stay queued for the next pass.
        pu_poll_check(&d->poll,
                      static_cast<int32_t>(std::min<uint64_t>(kSliceMsec, deadline - now)), &ready);
    }
}

void log_mask(const pmedia_detector_event &e) {
    static const struct {
        uint32_t bit;
        const char *line;
    } kFlags[] = {
        {IN_Q_OVERFLOW, "  IN_Q_OVERFLOW"},   {IN_UNMOUNT, "  IN_UNMOUNT"},
        {IN_IGNORED, "  IN_IGNORED"},         {IN_CREATE, "  IN_CREATE"},
        {IN_MOVED_TO, "  IN_MOVED_TO"},       {IN_MOVED_FROM, "  IN_MOVED_FROM"},
        {IN_MOVE_SELF, "  IN_MOVE_SELF"},     {IN_DELETE, "  IN_DELETE"},
        {IN_DELETE_SELF, "  IN_DELETE_SELF"}, {IN_MODIFY, "  IN_MODIFY"},
        {IN_CLOSE_WRITE, "  IN_CLOSE_WRITE"}, {IN_CLOSE_NOWRITE, "  IN_CLOSE_NOWRITE"},
        {IN_DONT_FOLLOW, "  IN_DONT_FOLLOW"}, {IN_ATTRIB, "  IN_ATTRIB"},
        {IN_ACCESS, "  IN_ACCESS"},           {IN_OPEN, "  IN_OPEN"},
    };
    pu_log_dv(kTag, "id=[%4d] mask=[0x%08x] path=[%s]", e.wd, e.mask, e.path ? e.path : "");
    // A mask can carry several bits and gets one line for each that the table knows. Others, such
    // as IN_ISDIR, show only in the hexadecimal value above.
    for (const auto &f : kFlags)
        if (e.mask & f.bit) pu_log_d(kTag, f.line);
    pu_log_d(kTag, "");
}

// Keeps sub_roots free of overlap: no entry lies at or below another. With "/m/a/b/" listed,
// adding "/m/a/" replaces it, and a later "/m/a/c/" is already covered and changes nothing.
void add_sub_root(pmedia_detector_target *t, const char *dir) {
    uint32_t n = pu_array_count(&t->sub_roots.list);
    for (uint32_t i = 0; i < n; ++i)
        if (starts_with(dir, pu_str_array_get_pos(&t->sub_roots, i))) return;
    for (uint32_t i = n; i-- > 0;) {
        const char *s = pu_str_array_get_pos(&t->sub_roots, i);
        if (starts_with(s, dir)) {
            pu_log_dv(kTag, "sub-root-path: del: [%s]", s);
            pu_str_array_remove(&t->sub_roots, i);
        }
    }
    pu_log_dv(kTag, "sub-root-path: add: [%s]", dir);
    pu_str_array_cato(&t->sub_roots, dir);
}

// Whatever was lost, every root is scanned whole.
void overflow(pmedia_detector *d) {
    pu_log_w(kTag, "event queue overflowed: every root is scanned again");
    for (uint32_t k = 0; k < target_count(d); ++k) {
        pmedia_detector_target *t = target_at(d, k);
        // The root itself becomes the one sub-root, which covers whatever follows in this batch.
        // Setting evented_count to the maximum keeps later names out, so the path list stays empty
        // until the batch is reported.
        mark(t);
        t->event_mask |= IN_Q_OVERFLOW;
        pu_str_array_truncate(&t->sub_roots);
        pu_str_array_cato(&t->sub_roots, t->root);
        pu_str_array_truncate(&t->evented_paths);
        t->evented_count = t->max_evented;
    }
}

// Applies one event; the caller holds the lock.
void apply_event(pmedia_detector *d, const inotify_event &raw, const char *name) {
    // An overflow event carries descriptor -1 and belongs to no watch, so it is handled before the
    // lookup and without asking the filter.
    if (raw.mask & IN_Q_OVERFLOW) {
        overflow(d);
        return;
    }
    pmedia_detector_target *t = nullptr;
    text dir, path;
    // The first target that lists the descriptor gets the event. Its directory is copied into dir,
    // because forget_wd and remove_below may delete the listed string while the event is still
    // being applied.
    for (uint32_t k = 0; k < target_count(d) && !t; ++k) {
        pmedia_detector_target *c = target_at(d, k);
        uint32_t n = pu_array_count(&c->wds);
        for (uint32_t i = 0; i < n; ++i) {
            if (pu_int_array_get(&c->wds, i) == raw.wd) {
                t = c;
                dir.set(pu_str_array_get_pos(&c->dirs, i));
                break;
            }
        }
    }
    if (t && name) path.set(dir.view()).cat(name);
    // e.path points into the buffer of path, which therefore must not change until the filter and
    // log_mask are done with e. It is null for an event without a name or without a target.
    pmedia_detector_event e{raw.wd, raw.mask, raw.cookie, name, t && name ? path.str() : nullptr};
    // The filter runs with the lock held and also sees events of no target. A refusal ends the
    // work here: no batch is opened, and the watch upkeep further down is skipped too.
    if (d->event_filter && !d->event_filter(d, &e, d->event_filter_user)) {
        uint32_t count = ++g_ignored_count;
        // Both exchanges stand in statements of their own so that both values are stored even when
        // the first already differs. A run of equal events is logged only at counts 127, 255, 383
        // and so on.
        const bool same_wd = g_last_ignored_wd.exchange(raw.wd) == raw.wd;
        const bool same_mask = g_last_ignored_mask.exchange(raw.mask) == raw.mask;
        if (!same_wd || !same_mask || count % 128 == 127)
            pu_log_dv(kTag, "event ignored [%s] (count:%u)", name ? name : "", count);
        return;
    }
    if (!t) {
        pu_log_dv(kTag, "event of no target: wd=%d mask=0x%08x", raw.wd, raw.mask);
        return;
    }
    mark(t);
    // Bits pile up over the whole batch; collect_reports looks at the sum to decide whether there
    // is anything to report.
    t->event_mask |= raw.mask;
    if (raw.mask & PMEDIA_DETECTOR_ENTRY_MASK) {
        add_sub_root(t, dir.str());
        // A further event of an entry already listed does not count as a new entry.
        const bool listed = name && pu_str_array_find(&t->evented_paths, path.str()) !=
                                        pu_array_count(&t->evented_paths.list);
        if (name && !listed) {
            // A folder event or one name too many gives up on single names for the rest of the
            // batch. If max_evented were 3, three files would be listed; a fourth clears the list
            // and leaves the count at 3, so a fifth ends up here again. sub_roots still tells
            // where to look.
            if ((raw.mask & IN_ISDIR) || t->evented_count >= t->max_evented) {
                t->evented_count = t->max_evented;
                pu_str_array_truncate(&t->evented_paths);
            } else {
                pu_str_array_cato(&t->evented_paths, path.str());
                ++t->evented_count;
                pu_log_dv(kTag, "evented-path: add: [%s]", path.str());
            }
        }
    }
    // IN_MODIFY can come with each write to a file, so it is kept out of the log.
    if (!(raw.mask & IN_MODIFY)) log_mask(e);
    // Has to stand before the return below, as IN_IGNORED comes without a name.
    if (raw.mask & IN_IGNORED) forget_wd(d, raw.wd);
    if (!name || !(raw.mask & IN_ISDIR)) return;
    // Brings the path into the form used in dirs. e.path shares this buffer and is not used from
    // here on.
    path.cat("/");
    // A watch follows the directory, not its name, so after a move its entries would carry a stale
    // path. Renaming "/m/a" to "/m/b" inside a root drops "/m/a/" and what lies below on
    // IN_MOVED_FROM, then watches "/m/b/" afresh on IN_MOVED_TO.
    if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) remove_below(t, path.view());
    // By now the folder may be gone or replaced, which is no error, hence the fresh look at the
    // disk. Adding it walks the whole tree below, so subfolders made before the watch was in place
    // are found as well.
    if ((raw.mask & (IN_CREATE | IN_MOVED_TO)) && is_dir(path.str(), false) &&
        !pmedia_detector_target_add_watch_directory(t, path.str()))
        pu_log_ev(kTag, "cannot watch the new folder %s", path.str());
}

// The time at which the first pending batch settles; 0 when none is pending.
uint64_t earliest_due(pmedia_detector *d) {
    // Takes the lock itself; call it without holding it. With quiet_msec 2000 and last events at
    // 5000 and 6500, the batches are due at 7000 and 8500, and 7000 is returned.
    uint64_t due = 0;
    pu_mutex_lock(&d->mutex);
    for (uint32_t k = 0; k < target_count(d); ++k) {
        pmedia_detector_target *t = target_at(d, k);
        if (!t->first_event_msec) continue;
        uint64_t at = t->last_event_msec + d->quiet_msec.load();
        if (!due || at < due) due = at;
    }
    pu_mutex_unlock(&d->mutex);
    return due;
}

// Reads and applies events until the pending batches settle or none come for quiet_msec.
bool read_events(pmedia_detector *d) {
    // read() on an inotify descriptor fails when the next event does not fit, so the buffer must
    // hold at least one header with the longest file name.
    alignas(inotify_event) char buffer[4096];
    uint32_t handled = 0;
    for (;;) {
        if (stopping(d)) return true;
        ssize_t n = read(d->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so EAGAIN means the queue is drained. The wait then
        // lasts until the earliest batch is due, or quiet_msec if none is pending: with quiet_msec
        // 2000 and a batch due in 700 ms it is 700. A new event in that time leads to another
        // read; none ends the loop.
        if (n < 0 && errno == EAGAIN) {
            uint64_t now = now_msec();
            uint64_t due = earliest_due(d);
            uint64_t wait = d->quiet_msec.load();
            if (due) wait = due <= now ? 0 : std::min<uint64_t>(wait, due - now);
            if (wait == 0 || !wait_readable(d, static_cast<uint32_t>(wait))) return true;
            continue;
        }
        if (n <= 0) {
            pu_log_wv(kTag, "reading events failed: %s", n < 0 ? strerror(errno) : "end of data");
            return false;
        }
        size_t length = static_cast<size_t>(n);
        size_t at = 0;
        bool ok = true;
        pu_mutex_lock(&d->mutex);
        while (ok && at < length) {
            inotify_event raw;
            // This test comes first so that length - at - sizeof raw below cannot wrap around.
            if (length - at < sizeof raw) {
                ok = false;
                break;
            }
            memcpy(&raw, buffer + at, sizeof raw);
            // The start of the next record follows from raw.len, so after a length that does not
            // fit the rest of the block cannot be read and is given up.
            if (raw.len > PMEDIA_DETECTOR_NAME_MAX || raw.len > length - at - sizeof raw) {
                pu_log_wv(kTag, "event name of %u bytes refused", raw.len);
                ok = false;
                break;
            }
            text name;
            const char *bytes = buffer + at + sizeof raw;
            // raw.len includes the NUL padding. A name "a.mp3" with raw.len 16 gives 5 characters,
            // while at moves on by the 16 header bytes plus 16.
            size_t name_length = raw.len ? strnlen(bytes, raw.len) : 0;
            if (name_length) name.set(std::string_view(bytes, name_length));
            apply_event(d, raw, name_length ? name.str() : nullptr);
            at += sizeof raw + raw.len;
            // In a burst the lock is let go for a moment so that other threads can get in: 200
            // events make three breaks, after 64, 128 and 192. Targets may be added or removed
            // meanwhile, so no target pointer may be kept across this point.
            if (++handled % kFloodEvents == 0) {
                pu_mutex_unlock(&d->mutex);
                pu_thread_sleep(kFloodPauseMsec);
                pu_mutex_lock(&d->mutex);
            }
        }
        pu_mutex_unlock(&d->mutex);
        if (!ok) return false;
    }
}

// Needs no lock for the reports themselves: while the thread runs only pass() uses them, and
// deinit stops the thread first.
void free_reports(pmedia_detector *d) {
    uint32_t n = pu_array_count(&d->reports);
    for (uint32_t i = 0; i < n; ++i) {
        auto *r = static_cast<report *>(pu_ptr_array_get_pos(&d->reports, i));
        pu_alloc_free(r->root);
        pu_str_array_free(&r->sub_roots);
        pu_str_array_free(&r->evented_paths);
        pu_alloc_free(r);
    }
    pu_array_truncate(&d->reports);
}

// Copies the settled batches into reports and starts new batches; the caller holds the lock.
void collect_reports(pmedia_detector *d) {
    free_reports(d);
    uint64_t now = now_msec();
    for (uint32_t k = 0; k < target_count(d); ++k) {
        pmedia_detector_target *t = target_at(d, k);
        // With quiet_msec 2000 and the last event at 5000, a look at 6900 leaves the batch pending
        // and one at 7000 takes it.
        if (!t->first_event_msec || now - t->last_event_msec < d->quiet_msec.load()) continue;
        // A batch whose only event bit was IN_CLOSE_WRITE is cleared without a report. A mask of
        // 0, as left by recheck_roots, is reported.
        if (t->event_mask != IN_CLOSE_WRITE) {
            auto *r = static_cast<report *>(pu_alloc_zero(sizeof(report)));
            // Both arrays are initialised before anything can fail, so the failure branch can free
            // them however far the copying got.
            if (r) {
                pu_str_array_init(&r->sub_roots);
                pu_str_array_init(&r->evented_paths);
            }
            // Appending to the list comes last in the chain: a report that reaches the failure
            // branch is in no list and can be freed there.
            if (!r || !pu_str_clone(t->root, &r->root) ||
                !pu_str_array_copy(&r->sub_roots, &t->sub_roots) ||
                !pu_str_array_copy(&r->evented_paths, &t->evented_paths) ||
                !pu_ptr_array_cato(&d->reports, r)) {
                // Without memory for the report the batch stays pending for the next pass.
                if (r) {
                    pu_alloc_free(r->root);
                    pu_str_array_free(&r->sub_roots);
                    pu_str_array_free(&r->evented_paths);
                    pu_alloc_free(r);
                }
                pu_log_e(kTag, "no memory for a report");
                continue;
            }
        }
        // From here the target has no pending batch; the next mark() opens a new one.
        t->event_mask = 0;
        t->first_event_msec = 0;
        t->last_event_msec = 0;
        pu_str_array_truncate(&t->sub_roots);
        pu_str_array_truncate(&t->evented_paths);
        t->evented_count = 0;
    }
}

// One round of the watch thread. It returns false when reading failed, yet batches that have
// settled are still reported in that case.
bool pass(pmedia_detector *d, uint32_t wait_msec) {
    d->cancel = false;
    pu_mutex_lock(&d->mutex);
    recheck_roots(d);
    pu_mutex_unlock(&d->mutex);
    // A batch that settles sooner than the wait is reported when it settles.
    uint64_t now = now_msec(), due = earliest_due(d);
    if (due)
        wait_msec =
            due <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(wait_msec, due - now));
    bool ok = true;
    // A timeout does not end the pass: recheck_roots may have opened a batch, or an older one may
    // have become due.
    if (wait_readable(d, wait_msec)) ok = read_events(d);
    // On a stop no handler is called. The batches stay in their targets and can be reported after
    // another start.
    if (stopping(d)) return ok;
    pu_mutex_lock(&d->mutex);
    collect_reports(d);
    pu_mutex_unlock(&d->mutex);
    // Handlers run on the watch thread without the lock, so they may add or remove target folders;
    // the reports are copies and stay valid. Each report goes to the root, sub-root and event
    // handler in this order before the next one is taken.
    uint32_t n = pu_array_count(&d->reports);
    for (uint32_t i = 0; i < n; ++i) {
        const auto *r = static_cast<const report *>(pu_ptr_array_get_pos(&d->reports, i));
        if (d->root_handler) d->root_handler(r->root, d->root_user);
        if (d->sub_root_handler) d->sub_root_handler(r->root, &r->sub_roots, d->sub_root_user);
        if (d->event_handler)
            d->event_handler(r->root, &r->sub_roots, &r->evented_paths, d->event_user);
    }
    return ok;
}

void watch_thread(void *argument) {
    auto *d = static_cast<pmedia_detector *>(argument);
    while (d->running.load()) {
        if (!pass(d, kPassWaitMsec))
            pu_log_wv(kTag, "a pass over the watched folders failed; the next pass retries");
        // Spaces the passes out, so that a read error that persists does not turn the loop into a
        // busy one.
        pause(d, kPauseMsec);
    }
}

}  // namespace

pu_bool pmedia_detector_init(pmedia_detector *detector) {
    // The caller's memory is taken as raw: the record is constructed in place without destroying
    // what was there, so a detector in use must go through deinit first.
    new (detector) pmedia_detector{};
    detector->fd = -1;
    detector->quiet_msec = PMEDIA_DETECTOR_QUIET_MSEC;
    pu_ptr_array_init(&detector->targets);
    pu_ptr_array_init(&detector->reports);
    pu_thread_init(&detector->thread);
    if (!pu_mutex_create(&detector->mutex)) return false;
    if (!pu_poll_create(&detector->poll)) {
        pu_mutex_free(&detector->mutex);
        return false;
    }
    // read_events depends on IN_NONBLOCK: without it a read of an empty queue would block and
    // neither a due batch nor a stop would be seen.
    detector->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (detector->fd < 0) {
        pu_log_ev(kTag, "inotify_init1: %s", strerror(errno));
        pu_poll_free(&detector->poll);
        pu_mutex_free(&detector->mutex);
        return false;
    }
    return true;
}

void pmedia_detector_deinit(pmedia_detector *detector) {
    // The thread has to be gone before anything is freed. The targets come next, while the
    // descriptor is open, because freeing them still calls inotify_rm_watch on it.
    if (detector->running.load()) pmedia_detector_stop(detector);
    pu_mutex_lock(&detector->mutex);
    for (uint32_t k = target_count(detector); k-- > 0;) {
        target_free(target_at(detector, k));
        pu_array_remove(&detector->targets, k);
    }
    pu_mutex_unlock(&detector->mutex);
    pu_array_free(&detector->targets);
    free_reports(detector);
    pu_array_free(&detector->reports);
    close(detector->fd);
    detector->fd = -1;
    pu_poll_free(&detector->poll);
    pu_mutex_free(&detector->mutex);
}

void pmedia_detector_set_event_handler(pmedia_detector *detector,
                                       pmedia_detector_event_handler handler, void *user,
                                       uintptr_t word) {
    // Stored without the lock, while pass() reads the fields on the watch thread, so set handlers
    // before start. The same goes for the other handlers and the filters below.
    detector->event_handler = handler;
    detector->event_user = user;
    detector->event_word = word;
}

void pmedia_detector_set_root_handler(pmedia_detector *detector,
                                      pmedia_detector_root_handler handler, void *user) {
    detector->root_handler = handler;
    detector->root_user = user;
}

void pmedia_detector_set_sub_root_handler(pmedia_detector *detector,
                                          pmedia_detector_sub_root_handler handler, void *user) {
    detector->sub_root_handler = handler;
    detector->sub_root_user = user;
}

pu_bool pmedia_detector_set_event_filter(pmedia_detector *detector,
                                         pmedia_detector_event_filter filter, void *user) {
    detector->event_filter = filter;
    detector->event_filter_user = user;
    return true;
}

pu_bool pmedia_detector_set_watch_filter(pmedia_detector *detector,
                                         pmedia_detector_watch_filter filter, void *user) {
    // Consulted when directories are added; those already watched are not checked again.
    detector->watch_filter = filter;
    detector->watch_filter_user = user;
    return true;
}

void pmedia_detector_set_quiet_msec(pmedia_detector *detector, uint32_t msec) {
    // May change while the thread runs: the value is atomic, and due times are worked out from
    // last_event_msec at each look, so pending batches follow the new value.
    detector->quiet_msec = msec;
}

uint32_t pmedia_detector_get_quiet_msec(const pmedia_detector *detector) {
    return detector->quiet_msec.load();
}

// Keeps the roots free of nesting. A path already listed succeeds unchanged and one below an
// existing root is refused, whereas a root above existing ones replaces them: adding "/m/" frees
// "/m/a/" and "/m/b/".
pu_bool pmedia_detector_add_target_dir(pmedia_detector *detector, const char *path) {
    text root;
    if (!root_of(path, &root)) return false;
    pu_mutex_lock(&detector->mutex);
    pu_bool ok = true;
    for (uint32_t k = target_count(detector); ok && k-- > 0;) {
        pmedia_detector_target *t = target_at(detector, k);
        if (root.view() == t->root) {
            pu_mutex_unlock(&detector->mutex);
            return true;
        }
        if (starts_with(root.view(), t->root)) {
            ok = false;
        } else if (starts_with(t->root, root.view())) {
            target_free(t);
            pu_array_remove(&detector->targets, k);
        }
    }
    pmedia_detector_target *t = ok ? target_create(detector, root.str()) : nullptr;
    // A folder that does not exist yet is accepted too: nothing is watched and the call returns
    // true, and recheck_roots adds the watches once the folder appears. Setting t to null hands it
    // over to the list; otherwise it is freed below.
    if (t && pmedia_detector_target_add_watch_directory(t, t->root) &&
        pu_ptr_array_cato(&detector->targets, t)) {
        t = nullptr;
    } else {
        ok = false;
    }
    if (t) target_free(t);
    pu_mutex_unlock(&detector->mutex);
    return ok;
}

pu_bool pmedia_detector_remove_target_dir(pmedia_detector *detector, const char *path) {
    text root;
    if (!root_of(path, &root)) return false;
    pu_mutex_lock(&detector->mutex);
    for (uint32_t k = target_count(detector); k-- > 0;) {
        pmedia_detector_target *t = target_at(detector, k);
        if (root.view() == t->root) {
            // Freed before its slot is removed, because remove_below counts descriptors through
            // detector->targets and must still find this target's own entries there.
            target_free(t);
            pu_array_remove(&detector->targets, k);
        }
    }
    pu_mutex_unlock(&detector->mutex);
    // Removing a path that is not a root also succeeds; only an empty path or lack of memory
    // fails.
    return true;
}

pu_bool pmedia_detector_get_target_dirs(pmedia_detector *detector, pu_str_array *list) {
    pu_mutex_lock(&detector->mutex);
    pu_str_array_truncate(list);
    for (uint32_t k = 0; k < target_count(detector); ++k)
        pu_str_array_cato(list, target_at(detector, k)->root);
    pu_mutex_unlock(&detector->mutex);
    return !list->list.failed && !list->pool.failed;
}

pu_bool pmedia_detector_start(pmedia_detector *detector, size_t stack_size) {
    pu_log_d(kTag, "+++ pmedia_detector_start");
    // The exchange lets only one of several simultaneous calls go on. running must be true before
    // the thread exists, since watch_thread leaves its loop as soon as it reads false.
    if (detector->running.exchange(true)) {
        pu_log_d(kTag, "!!! pmedia_detector_start");
        return false;
    }
    detector->cancel = false;
    if (!pu_thread_create(&detector->thread, stack_size, watch_thread, detector)) {
        detector->running = false;
        pu_log_d(kTag, "!!! pmedia_detector_start");
        return false;
    }
    pu_log_d(kTag, "--- pmedia_detector_start");
    return true;
}

pu_bool pmedia_detector_stop(pmedia_detector *detector) {
    pu_log_d(kTag, "+++ pmedia_detector_stop");
    // running falls before cancel is set, so a pass that clears cancel at that moment still sees
    // the stop. The join waits for a handler call in progress; a handler must therefore not call
    // this, as it would wait for its own thread.
    if (!detector->running.exchange(false)) {
        pu_log_d(kTag, "!!! pmedia_detector_stop");
        return false;
    }
    detector->cancel = true;
    pu_poll_cancel(&detector->poll);
    pu_thread_join(&detector->thread);
    pu_log_d(kTag, "--- pmedia_detector_stop");
    return true;
}

pu_bool pmedia_detector_get_thread(pmedia_detector *detector, pu_thread *thread) {
    *thread = detector->thread;
    return true;
}

// Returns true when there is nothing to watch: a null path, one the watch filter refuses or one
// that is not a directory. Callers here hold the lock and pass paths that end in "/", which the
// names of children are appended to.
pu_bool pmedia_detector_target_add_watch_directory(pmedia_detector_target *target,
                                                   const char *path) {
    pmedia_detector *d = target->detector;
    auto accepted = [d](const char *dir) {
        if (!d->watch_filter || d->watch_filter(d, dir, d->watch_filter_user)) return true;
        pu_log_dv(kTag, "addwatch ignored [%s]", dir);
        return false;
    };
    if (!path || !accepted(path)) return true;
    // Only the root may be a symbolic link to a folder; links found below it are not followed, so
    // the walk cannot run in circles through them.
    const bool root = strcmp(path, target->root) == 0;
    if (!is_dir(path, root)) return true;
    // Already listed: the old entries of this tree go first, otherwise each directory would be
    // listed twice.
    if (pu_str_array_find(&target->dirs, path) != pu_array_count(&target->dirs.list))
        remove_below(target, path);

    // Every directory below path, parents before their children; watched in reverse order so
    // that subdirectories are watched before their parents.
    pu_str_array order;
    pu_str_array_init(&order);
    pu_str_array_cato(&order, path);
    text dir, child;
    // The list serves as its own queue: children are appended while it is walked, and the count is
    // read again each time. dir holds a copy of the entry because appending may move the stored
    // strings. A folder that cannot be opened stays in the list without children.
    for (uint32_t i = 0; i < pu_array_count(&order.list); ++i) {
        dir.set(pu_str_array_get_pos(&order, i));
        pu_dir listing = nullptr;
        if (!pu_dir_open(&listing, dir.str())) continue;
        while (const char *name = pu_dir_read(listing)) {
            child.set(dir.view()).cat(name).cat("/");
            if (child.ok() && accepted(child.str()) && is_dir(child.str(), false))
                pu_str_array_cato(&order, child.str());
        }
        pu_dir_close(listing);
    }
    pu_bool ok = !order.list.failed && !order.pool.failed;
    for (uint32_t i = pu_array_count(&order.list); i-- > 0;) {
        const char *watch = pu_str_array_get_pos(&order, i);
        // A subdirectory is named without its final "/" so that IN_DONT_FOLLOW holds for it.
        text name;
        name.set(i == 0 && root ? std::string_view(watch) : without_slash(watch));
        int wd = inotify_add_watch(d->fd, name.str(), PMEDIA_DETECTOR_WATCH_MASK);
        if (wd < 0) {
            const int error = errno;
            // Index 0 is the path asked for, and failing to watch it fails the call. A subfolder's
            // failure, for instance at the system's watch limit, is only logged; watches already
            // made are kept.
            if (i == 0) {
                pu_log_wv(kTag, "cannot watch %s: %s", watch, strerror(error));
                ok = false;
            } else {
                pu_log_wv(kTag, "cannot watch %s: %s; its changes are found at the next crawl",
                          watch, strerror(error));
            }
            continue;
        }
        int32_t wd32 = wd;
        if (!pu_array_catn(&target->wds, &wd32, 1) || !pu_str_array_cato(&target->dirs, watch)) {
            // If the descriptor was stored but the path was not, the descriptor is taken off again
            // to keep wds and dirs the same length.
            if (pu_array_count(&target->wds) > pu_array_count(&target->dirs.list))
                pu_array_remove_end(&target->wds);
            ok = false;
            continue;
        }
        pu_log_dv(kTag, "added dir: (%s) (wd:%u)", watch, static_cast<uint32_t>(wd));
    }
    pu_str_array_free(&order);
    return ok;
}
