// The external thumbnailer (see transport/pmsd_cds_thumbnailer.h). The crawler's event thread
// queues requests under the queue lock; the worker takes them under the same lock and runs the
// program and the cache operations outside it (the cacher has its own lock). The listener list
// is fixed before start and read by the worker without a lock.
#include "transport/pmsd_cds_thumbnailer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "transport/pmsd_util.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

// Keeps a queue of video paths and, on one polling thread, runs a configured program for each path
// taken and files the resulting picture in a cache. Words for the program arrive as a list or as a
// text file that is parsed, and have to be set before the start, since a start without words
// creates no thread. Each path passes through the checks, the run and the store in turn, and the
// listeners are called at the end of a success. Where both locks are needed, the lifecycle lock is
// taken before the queue lock.
const char kTag[] = "pmsd_cds_thumbnailer";
const char kIn[] = "[[IN]]";
const char kOut[] = "[[OUT]]";

// Unlocks at the end of the scope, so each early return below releases the mutex; a copy would
// unlock it a second time.
class lock_guard {
public:
    explicit lock_guard(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~lock_guard() { pu_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pu_mutex *m_;
};

class str_array {
public:
    str_array() { pu_str_array_init(&a_); }
    ~str_array() { pu_str_array_free(&a_); }
    str_array(const str_array &) = delete;
    str_array &operator=(const str_array &) = delete;
    pu_str_array *get() { return &a_; }
    uint32_t count() const { return pu_array_count(&a_.list); }
    const char *at(uint32_t i) const { return pu_str_array_get_pos(&a_, i); }

private:
    pu_str_array a_;
};

// The worker reads the flag without the lifecycle lock, because stop holds that lock while it
// joins: a worker waiting for it would never end.
bool stop_requested(pmsd_cds_thumbnailer *t) {
    return std::atomic_ref<uint8_t>(t->stop_requested).load() != 0;
}

void set_stop_requested(pmsd_cds_thumbnailer *t, bool value) {
    std::atomic_ref<uint8_t>(t->stop_requested).store(value ? 1 : 0);
}

// The word with every placeholder replaced, scanning from its start: at each position the
// first placeholder that matches is replaced, else one character is copied.
std::string expand(std::string_view word, std::string_view in, std::string_view out) {
    // Inserted text is not scanned again, so a video path that contains [[OUT]] stays as it is.
    // With the word -i=[[IN]] three characters are copied, the placeholder matches at i = 3, and a
    // step of 6 (sizeof less the ending NUL) brings i to 9, the end.
    std::string result;
    size_t i = 0;
    while (i < word.size()) {
        const std::string_view rest = word.substr(i);
        if (rest.starts_with(kIn)) {
            result.append(in);
            i += sizeof kIn - 1;
        } else if (rest.starts_with(kOut)) {
            result.append(out);
            i += sizeof kOut - 1;
        } else {
            result.push_back(word[i]);
            ++i;
        }
    }
    return result;
}

// Takes the newest request and a copy of the command line; false when there is none.
bool take_request(pmsd_cds_thumbnailer *t, std::string *path, pu_str_array *command) {
    if (!pu_mutex_lock(&t->queue_lock)) return false;
    const uint32_t pairs = pu_param_length(&t->pending);
    bool taken = false;
    if (pairs > 0) {
        const int32_t last = static_cast<int32_t>(pairs - 1);
        // Path, id and words are all copied before the unlock, so nothing the worker uses later
        // points into lists that other threads change. A command line replaced during a run counts
        // from the next request on.
        pu_str_array_truncate(&t->current);
        taken = pu_str_array_cato(&t->current, pu_param_get_name(&t->pending, last)) &&
                pu_str_array_cato(&t->current, pu_param_get_value(&t->pending, last)) &&
                pu_str_array_copy(command, &t->command);
        if (taken) path->assign(pu_str_array_get_pos(&t->current, 0));
        // A request that cannot be copied is dropped all the same, or it would block the queue.
        pu_param_remove_by_index(&t->pending, last);
    }
    pu_mutex_unlock(&t->queue_lock);
    return taken;
}

// Runs the program with the words expanded for path and temp; true when it ended by itself
// with status 0.
bool run_command(const pu_str_array *command, const std::string &path, const std::string &temp) {
    str_array argv;
    const uint32_t count = pu_array_count(&command->list);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string word = expand(pu_str_array_get_pos(command, i), path, temp);
        if (!pu_str_array_caton(argv.get(), word.data(), static_cast<uint32_t>(word.size()))) {
            return false;
        }
    }
    if (!pu_str_array_cat0(argv.get())) return false;
    char *const envp[] = {nullptr};
    pid_t pid = -1;
    if (!pmsd_util_spawn(&pid, nullptr, nullptr, pu_str_array_get_pos(command, 0),
                         pu_str_array_get(argv.get()), envp, nullptr)) {
        pu_log_wv(kTag, "cannot start the thumbnail program for %s", path.c_str());
        return false;
    }
    int status = 0;
    if (!pmsd_util_wait_or_kill_status(pid, PMSD_CDS_THUMBNAILER_TIMEOUT_MSEC, &status)) {
        return false;
    }
    // The exit test comes first because WEXITSTATUS means nothing for a killed program: after
    // signal 9 it would typically read 0 and pass for a success.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFSIGNALED(status)) {
        pu_log_wv(kTag, "thumbnail program ended by signal %d (%s)", WTERMSIG(status),
                  path.c_str());
    } else {
        pu_log_wv(kTag, "thumbnail program failed with status %d (%s)", WEXITSTATUS(status),
                  path.c_str());
    }
    return false;
}

bool non_empty_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The picture takes the video's time before it is moved in, so that no reader of the cache
// sees it with a time of its own; the time is set again on the stored file for the case that
// the move had to copy.
bool store(pmsd_cds_thumbnailer *t, const std::string &path, const std::string &temp,
           int32_t mtime) {
    pu_uchar_buffer stored;
    // The steps stop at the first failure, and stored is filled by the second one for the third.
    // False can therefore also mean that the picture is in the cache and only its last time
    // setting failed; the caller treats that as a failed try too.
    return pu_file_set_time(temp.c_str(), mtime) &&
           pmsd_cacher_store(t->cacher, path.c_str(), PMSD_CDS_THUMBNAILER_CACHE_SUFFIX,
                             temp.c_str(), stored.get()) &&
           pu_file_set_time(stored.str(), mtime);
}

// Records the failed try as an empty picture with the video's time.
void store_empty(pmsd_cds_thumbnailer *t, const std::string &path, const std::string &temp,
                 int32_t mtime) {
    int fd = -1;
    // Truncating also empties a picture that a killed program left half written, so what gets
    // stored has 0 bytes. Without a temporary name nothing can be recorded, and only the log line
    // remains.
    const bool made = !temp.empty() && pu_file_open_truncate(&fd, temp.c_str());
    pu_file_close(fd);
    if (made && !store(t, path, temp, mtime)) pu_file_remove(temp.c_str());
    pu_log_wv(kTag, "failed to create thumbnail (%s)", path.c_str());
}

void make_thumbnail(pmsd_cds_thumbnailer *t, const std::string &path, const pu_str_array *command) {
    struct stat st;
    if (pu_array_count(&command->list) == 0 || stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return;
    }
    // Read before the program runs: if the video changes during the run, its new time differs from
    // the one put on the picture, and the next request makes a new one.
    const int32_t mtime = static_cast<int32_t>(st.st_mtime);
    {
        pu_uchar_buffer cached;
        pu_file_status status;
        // Equality is asked, not a later time, so a video replaced by an older one is done again:
        // an entry of time 1000 does not match a video of time 900. An empty picture of the same
        // time matches as well.
        if (pmsd_cacher_lookup(t->cacher, path.c_str(), PMSD_CDS_THUMBNAILER_CACHE_SUFFIX,
                               cached.get()) &&
            pu_file_get_status(cached.str(), &status) && status.mtime == mtime) {
            return;
        }
    }
    pu_uchar_buffer temp_path;
    if (!pmsd_cacher_get_temp_file_path(t->cacher, temp_path.get())) {
        store_empty(t, path, "", mtime);
        return;
    }
    const std::string temp = std::string(temp_path.str()) + ".jpg";
    if (!run_command(command, path, temp) || !non_empty_file(temp) ||
        !store(t, path, temp, mtime)) {
        store_empty(t, path, temp, mtime);
        return;
    }
    pu_log_iv(kTag, "created thumbnail (%s)", path.c_str());
    const uint32_t count = pu_array_count(&t->listeners);
    // No lock is held during the calls, so a listener may queue requests; one that called stop
    // would make this thread wait for itself.
    for (uint32_t i = 0; i < count; ++i) {
        const auto *e = static_cast<const pmsd_cds_thumbnailer_listener_entry *>(
            pu_array_get_pos(&t->listeners, i));
        e->listener(t, path.c_str(), e->user);
    }
}

void worker(void *argument) {
    auto *t = static_cast<pmsd_cds_thumbnailer *>(argument);
    pu_log_d(kTag, "+++ monitor");
    str_array command;
    // The flag is looked at once a round, so paths still pending at a stop stay in the list and
    // are worked after the next start.
    while (!stop_requested(t)) {
        std::string path;
        if (take_request(t, &path, command.get())) make_thumbnail(t, path, command.get());
        pu_thread_sleep(PMSD_CDS_THUMBNAILER_POLL_MSEC);
    }
    pu_log_d(kTag, "--- monitor");
}

// The checks that make a command file trustworthy, on the opened file; the reason it is not
// in *why.
bool is_trusted(int fd, const char **why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = "cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *why = "is owned by another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "is writable by other users";
    } else {
        return true;
    }
    return false;
}

}  // namespace

pu_bool pmsd_cds_thumbnailer_init(pmsd_cds_thumbnailer *thumbnailer, void *owner,
                                  pmsd_cacher *cacher) {
    memset(thumbnailer, 0, sizeof *thumbnailer);
    thumbnailer->cacher = cacher;
    thumbnailer->owner = owner;
    pu_thread_init(&thumbnailer->thread);
    pu_str_array_init(&thumbnailer->pending);
    pu_array_init(&thumbnailer->listeners, sizeof(pmsd_cds_thumbnailer_listener_entry));
    pu_str_array_init(&thumbnailer->command);
    pu_str_array_init(&thumbnailer->current);
    if (!pu_mutex_create(&thumbnailer->lifecycle_lock)) return false;
    if (!pu_mutex_create(&thumbnailer->queue_lock)) {
        pu_mutex_free(&thumbnailer->lifecycle_lock);
        return false;
    }
    return true;
}

void pmsd_cds_thumbnailer_free(pmsd_cds_thumbnailer *thumbnailer) {
    // The worker uses the lists and the queue lock until its last round, so it has to be joined
    // before they go. No other thread may call in by then, as both locks go too.
    pmsd_cds_thumbnailer_stop(thumbnailer);
    pu_str_array_free(&thumbnailer->pending);
    pu_array_free(&thumbnailer->listeners);
    pu_str_array_free(&thumbnailer->command);
    pu_str_array_free(&thumbnailer->current);
    pu_mutex_free(&thumbnailer->queue_lock);
    pu_mutex_free(&thumbnailer->lifecycle_lock);
}

pu_bool pmsd_cds_thumbnailer_add_command(pmsd_cds_thumbnailer *thumbnailer,
                                         const pu_str_array *words) {
    str_array copy;
    if (!pu_str_array_copy(copy.get(), words)) return false;
    lock_guard guard(&thumbnailer->queue_lock);
    // An empty list is accepted: requests are then ignored, and a running worker drops what it
    // takes.
    return pu_str_array_copy(&thumbnailer->command, copy.get());
}

pu_bool pmsd_cds_thumbnailer_add_event_listener(pmsd_cds_thumbnailer *thumbnailer,
                                                pmsd_cds_thumbnailer_listener listener,
                                                void *user) {
    lock_guard guard(&thumbnailer->lifecycle_lock);
    if (thumbnailer->started || listener == nullptr) return false;
    const uint32_t count = pu_array_count(&thumbnailer->listeners);
    for (uint32_t i = 0; i < count; ++i) {
        auto *e = static_cast<pmsd_cds_thumbnailer_listener_entry *>(
            pu_array_get_pos(&thumbnailer->listeners, i));
        // The function alone identifies an entry: adding (f, a) and then (f, b) leaves the single
        // entry (f, b).
        if (e->listener == listener) {
            e->user = user;
            return true;
        }
    }
    const pmsd_cds_thumbnailer_listener_entry entry = {listener, user};
    return pu_array_catn(&thumbnailer->listeners, &entry, 1);
}

pu_bool pmsd_cds_thumbnailer_start(pmsd_cds_thumbnailer *thumbnailer) {
    lock_guard guard(&thumbnailer->lifecycle_lock);
    if (thumbnailer->started) return false;
    bool has_command = false;
    {
        lock_guard queue(&thumbnailer->queue_lock);
        has_command = pu_array_count(&thumbnailer->command.list) > 0;
    }
    if (has_command) {
        set_stop_requested(thumbnailer, false);
        if (!pu_thread_create(&thumbnailer->thread, 0, worker, thumbnailer)) {
            pu_log_e(kTag, "cannot start the thumbnail worker");
            return false;
        }
        thumbnailer->running = 1;
    }
    // Set without a thread as well: words added after such a start get a worker only through a
    // stop and another start.
    thumbnailer->started = 1;
    return true;
}

void pmsd_cds_thumbnailer_stop(pmsd_cds_thumbnailer *thumbnailer) {
    lock_guard guard(&thumbnailer->lifecycle_lock);
    if (!thumbnailer->started) return;
    set_stop_requested(thumbnailer, true);
    if (thumbnailer->running) {
        pu_thread_join(&thumbnailer->thread);
        thumbnailer->running = 0;
        pu_thread_init(&thumbnailer->thread);
    }
    set_stop_requested(thumbnailer, false);
    thumbnailer->started = 0;
}

pu_bool pmsd_cds_thumbnailer_get_thread(pmsd_cds_thumbnailer *thumbnailer, pu_thread *out) {
    lock_guard guard(&thumbnailer->lifecycle_lock);
    if (!thumbnailer->running) return false;
    *out = thumbnailer->thread;
    return true;
}

pu_bool pmsd_cds_thumbnailer_request(pmsd_cds_thumbnailer *thumbnailer, const char *path,
                                     const char *object_id) {
    if (path == nullptr) return false;
    lock_guard guard(&thumbnailer->queue_lock);
    // Requests made before the command line is set are dropped here, not kept for later; otherwise
    // paths would gather with no worker to take them.
    if (pu_array_count(&thumbnailer->command.list) == 0) return true;
    // A waiting path keeps its place and its first object id. Once the worker has taken it, it can
    // be queued again, even while its program still runs.
    if (pu_param_contains_by_name(&thumbnailer->pending, path)) return true;
    return pu_param_set(&thumbnailer->pending, path, object_id != nullptr ? object_id : "");
}

pu_bool pmsd_cds_thumbnailer_parse_command(const char *data, size_t length, pu_str_array *words) {
    pu_str_array_truncate(words);
    // The words are used as C strings, where a NUL would cut one short unnoticed.
    if (memchr(data, '\0', length) != nullptr) {
        pu_log_w(kTag, "thumbnail command file holds a NUL byte");
        return false;
    }
    std::string_view rest(data, length);
    while (!rest.empty()) {
        // At the last line end can be npos, and substr then takes all that is left, so a final
        // line feed is not needed. The text "a\r\n\nb" gives the words a and b.
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > PMSD_CDS_THUMBNAILER_MAX_LINE) {
            pu_log_wv(kTag, "thumbnail command line longer than %u bytes",
                      PMSD_CDS_THUMBNAILER_MAX_LINE);
            return false;
        }
        if (line.empty()) continue;
        // Tested before the append: word 256 is taken, word 257 fails. On false the words read so
        // far stay in the list, which the loader then throws away.
        if (pu_array_count(&words->list) >= PMSD_CDS_THUMBNAILER_MAX_WORDS) {
            pu_log_wv(kTag, "thumbnail command of more than %u words",
                      PMSD_CDS_THUMBNAILER_MAX_WORDS);
            return false;
        }
        if (!pu_str_array_caton(words, line.data(), static_cast<uint32_t>(line.size()))) {
            return false;
        }
    }
    return true;
}

pu_bool pmsd_cds_thumbnailer_load_command_file(pmsd_cds_thumbnailer *thumbnailer,
                                               const char *path) {
    if (path == nullptr) return false;
    // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, so the type check
    // gets its turn; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        pu_log_i(kTag, "disabled : video thumbnail");
        return true;
    }
    if (fd < 0) {
        pu_log_wv(kTag, "cannot open the thumbnail command file %s", path);
        return false;
    }
    const char *why = nullptr;
    if (!is_trusted(fd, &why)) {
        pu_file_close(fd);
        pu_log_ev(kTag, "thumbnail command file %s %s, not used: disabled : video thumbnail", path,
                  why);
        return true;
    }
    std::string text;
    bool ok = true;
    while (ok) {
        char chunk[4096];
        size_t n = 0;
        ok = pu_file_read(fd, chunk, sizeof chunk, &n);
        if (!ok || n == 0) break;
        text.append(chunk, n);
        // Tested after each chunk, so the text stays within one chunk of the limit; a file of
        // exactly 65536 bytes passes.
        if (text.size() > PMSD_CDS_THUMBNAILER_MAX_FILE_SIZE) {
            pu_log_wv(kTag, "thumbnail command file larger than %u bytes: %s",
                      PMSD_CDS_THUMBNAILER_MAX_FILE_SIZE, path);
            ok = false;
        }
    }
    pu_file_close(fd);
    str_array words;
    if (!ok || !pmsd_cds_thumbnailer_parse_command(text.data(), text.size(), words.get())) {
        pu_log_wv(kTag, "thumbnail command file not used: %s", path);
        return false;
    }
    // A file of blank lines only parses too and replaces the command line with an empty one.
    return pmsd_cds_thumbnailer_add_command(thumbnailer, words.get());
}
