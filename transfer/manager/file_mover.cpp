// Copies and moves between folders of this server (see file_mover.h).
#include "transfer/manager/file_mover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/manager/transfer_path.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "file_mover";
constexpr int kThreadPriority = 6;
constexpr int kBatchPolicy = 3;  // SCHED_BATCH
constexpr uint32_t kRenameRetryMsec = 300;

using guard = pu_mutex_guard;

void set_text(pu_uchar_array *a, const std::string &s) {
    pu_uchar_array_copyn(a, s.data(), static_cast<uint32_t>(s.size()));
}

std::string strip_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

enum class kind { missing, file, dir, other };

kind kind_of(const std::string &path, uint64_t *size = nullptr) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return kind::missing;
    if (S_ISREG(st.st_mode)) {
        if (size) *size = static_cast<uint64_t>(st.st_size);
        return kind::file;
    }
    return S_ISDIR(st.st_mode) ? kind::dir : kind::other;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The entries of a directory other than "." and "..", in name order so jobs are repeatable.
bool read_entries(const std::string &dir, std::vector<std::string> *names) {
    names->clear();
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// One job, copied from the mover when it starts so that the thread reads no shared strings.
struct job {
    file_mover *mover;
    std::string src, dst, title;
    bool move;
    std::vector<std::string> patterns, roots, top_dirs;
    uint64_t total = 0, done = 0;

    bool cancelled() {
        guard g(&mover->lock);
        return mover->cancel;
    }
    void progress() {
        {
            guard g(&mover->lock);
            mover->done = done;
        }
        if (mover->progress) mover->progress(done, total, mover->user);
    }
    bool is_top_dir(const std::string &path) const {
        for (const std::string &t : top_dirs)
            if (strip_slash(t) == strip_slash(path)) return true;
        return false;
    }
    bool same_volume(const std::string &a, const std::string &b) const {
        for (const std::string &r : roots)
            if (transfer_path_is_under(a.c_str(), r.c_str()) &&
                transfer_path_is_under(b.c_str(), r.c_str()))
                return true;
        return false;
    }
    bool taken(const std::string &path) const {
        if (exists(path)) return true;
        for (const std::string &p : patterns)
            if (file_mover_pattern_matches(p.c_str(), path.c_str())) return true;
        return false;
    }

    bool run();
    bool sum_sizes(const std::string &dir, uint32_t depth, uint64_t *sum);
    bool place(const std::string &src_path, const std::string &wanted, bool top);
    bool transfer_one(const std::string &from, const std::string &to, bool *clash);
    bool copy_file(const std::string &from, const std::string &to, bool *clash);
    bool copy_dir(const std::string &from, const std::string &to, uint32_t depth, bool *clash);
    bool rename_noreplace(const std::string &from, const std::string &to, bool *clash);
};

bool job::sum_sizes(const std::string &dir, uint32_t depth, uint64_t *sum) {
    if (depth > FILE_MOVER_DEPTH_MAX) {
        pu_log_wv(kTag, "directory tree deeper than %u levels: %s", FILE_MOVER_DEPTH_MAX,
                  dir.c_str());
        return false;
    }
    std::vector<std::string> names;
    if (!read_entries(dir, &names)) {
        pu_log_wv(kTag, "cannot read the directory %s: errno=%d", dir.c_str(), errno);
        return false;
    }
    for (const std::string &n : names) {
        const std::string p = dir + "/" + n;
        uint64_t size = 0;
        const kind k = kind_of(p, &size);
        if (k == kind::file && !file_mover_is_temporary_download(p.c_str()))
            *sum += size;
        else if (k == kind::dir && !sum_sizes(p, depth + 1, sum))
            return false;
    }
    return true;
}

bool job::rename_noreplace(const std::string &from, const std::string &to, bool *clash) {
    uint64_t start = 0, now = 0;
    pu_time_monotonic_msec(&start);
    for (;;) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST) {
            *clash = true;
            return false;
        }
        const int e = errno;
        pu_time_monotonic_msec(&now);
        if (e == EXDEV || now - start >= FILE_MOVER_RENAME_WAIT_MSEC || cancelled()) {
            pu_log_wv(kTag, "cannot rename %s to %s: errno=%d", from.c_str(), to.c_str(), e);
            return false;
        }
        pu_thread_sleep(kRenameRetryMsec);
    }
}

bool job::copy_file(const std::string &from, const std::string &to, bool *clash) {
    if (mover->before_file) mover->before_file(from.c_str(), to.c_str(), move, mover->user);
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        pu_log_wv(kTag, "cannot open %s: errno=%d", from.c_str(), errno);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        close(in);
        if (e == EEXIST) {
            *clash = true;
            return false;
        }
        pu_log_wv(kTag, "cannot create %s: errno=%d", to.c_str(), e);
        if (mover->after_file) mover->after_file(FILE_MOVER_FILE_FAILED, from.c_str(), mover->user);
        return false;
    }
    if (fchmod(out, 0666) != 0)
        pu_log_wv(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno,
                  to.c_str());
    // A recording is read once from start to end: a larger read-ahead window keeps the disk
    // streaming while the blocks are written.
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> block;
    bool in_kernel = true;
    int result = 0;
    while (result == 0) {
        if (cancelled()) {
            result = FILE_MOVER_FILE_CANCELLED;
            break;
        }
        ssize_t n = 0;
        if (in_kernel) {
            // The kernel moves the block from file to file without passing it through this
            // process (or has the server copy it on a network file system). Where the kernel or
            // the file systems cannot (no such call, two file systems, a sandbox that refuses
            // it), read and write go on from the offsets it reached. A 0 is read as "not here"
            // too, as some file systems answer so before their end; read then finds the end.
            n = copy_file_range(in, nullptr, out, nullptr, FILE_MOVER_BLOCK_SIZE, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                                     errno == EOPNOTSUPP || errno == EPERM))) {
                in_kernel = false;
                continue;
            }
            if (n < 0) {
                pu_log_wv(kTag, "cannot copy %s to %s: errno=%d", from.c_str(), to.c_str(), errno);
                result = FILE_MOVER_FILE_FAILED;
                break;
            }
        } else {
            if (!block) block.reset(new (std::nothrow) char[FILE_MOVER_BLOCK_SIZE]);
            if (!block) {
                pu_log_wv(kTag, "no memory for a copy block of %s", from.c_str());
                result = FILE_MOVER_FILE_FAILED;
                break;
            }
            n = read(in, block.get(), FILE_MOVER_BLOCK_SIZE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                pu_log_wv(kTag, "cannot read %s: errno=%d", from.c_str(), errno);
                result = FILE_MOVER_FILE_FAILED;
                break;
            }
            if (n == 0) break;
            for (ssize_t off = 0; off < n && result == 0;) {
                const ssize_t w = write(out, block.get() + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    pu_log_wv(kTag, "cannot write %s: errno=%d", to.c_str(), errno);
                    result = FILE_MOVER_FILE_FAILED;
                } else {
                    off += w;
                }
            }
            if (result != 0) break;
        }
        done += static_cast<uint64_t>(n);
        progress();
    }
    if (result == 0 && fdatasync(out) != 0) {
        pu_log_wv(kTag, "cannot flush %s: errno=%d", to.c_str(), errno);
        result = FILE_MOVER_FILE_FAILED;
    }
    close(in);
    if (close(out) != 0 && result == 0) result = FILE_MOVER_FILE_FAILED;
    if (result != 0) {
        unlink(to.c_str());
        if (mover->after_file) mover->after_file(result, from.c_str(), mover->user);
        return false;
    }
    if (move && unlink(from.c_str()) != 0)
        pu_log_wv(kTag, "cannot remove the moved source %s: errno=%d", from.c_str(), errno);
    if (mover->after_file) mover->after_file(FILE_MOVER_FILE_DONE, from.c_str(), mover->user);
    return true;
}

bool job::copy_dir(const std::string &from, const std::string &to, uint32_t depth, bool *clash) {
    if (depth > FILE_MOVER_DEPTH_MAX) return false;
    if (mkdir(to.c_str(), 0700) != 0) {
        if (errno == EEXIST && depth == 0) {
            *clash = true;
            return false;
        }
        pu_log_wv(kTag, "cannot create the directory %s: errno=%d", to.c_str(), errno);
        return false;
    }
    const int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0777) != 0)
        pu_log_wv(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno,
                  to.c_str());
    if (fd >= 0) close(fd);
    std::vector<std::string> names;
    if (!read_entries(from, &names)) return false;
    for (const std::string &n : names) {
        if (cancelled()) return false;
        const std::string s = from + "/" + n, d = to + "/" + n;
        const kind k = kind_of(s);
        bool inner_clash = false;
        if (k == kind::file && !file_mover_is_temporary_download(s.c_str())) {
            if (!copy_file(s, d, &inner_clash)) return false;
        } else if (k == kind::dir) {
            if (!copy_dir(s, d, depth + 1, &inner_clash)) return false;
        }
    }
    if (move && rmdir(from.c_str()) != 0)
        pu_log_wv(kTag, "the moved directory %s keeps entries that were not moved: errno=%d",
                  from.c_str(), errno);
    return true;
}

bool job::transfer_one(const std::string &from, const std::string &to, bool *clash) {
    if (move && same_volume(from, to)) return rename_noreplace(from, to, clash);
    const kind k = kind_of(from);
    if (k == kind::file) return copy_file(from, to, clash);
    if (k == kind::dir) return copy_dir(from, to, 0, clash);
    pu_log_wv(kTag, "not a file or directory: %s", from.c_str());
    return false;
}

// Picks a free name for wanted and transfers src_path there (top: creates the folder and
// transfers the source's entries into it).
bool job::place(const std::string &src_path, const std::string &wanted, bool top) {
    const std::string dir = parent_of(wanted), name = base_name(wanted);
    const size_t dot = top || kind_of(src_path) == kind::dir ? std::string::npos : name.rfind('.');
    const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (uint32_t n = 0; n <= FILE_MOVER_NAME_NUMBER_MAX; ++n) {
        const std::string candidate =
            n == 0 ? wanted : dir + "/" + base + "(" + std::to_string(n) + ")" + ext;
        if (taken(candidate)) continue;
        {
            guard g(&mover->lock);
            set_text(&mover->dst_path, candidate);
        }
        bool clash = false;
        if (!top) {
            if (transfer_one(src_path, candidate, &clash)) return true;
            if (clash) continue;
            return false;
        }
        if (mkdir(candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            pu_log_wv(kTag, "cannot create the directory %s: errno=%d", candidate.c_str(), errno);
            return false;
        }
        const int fd = open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fchmod(fd, 0777) != 0)
            pu_log_wv(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno,
                      candidate.c_str());
        if (fd >= 0) close(fd);
        std::vector<std::string> names;
        if (!read_entries(src_path, &names)) return false;
        for (const std::string &e : names) {
            if (cancelled()) return false;
            const std::string s = src_path + "/" + e;
            const kind k = kind_of(s);
            if ((k != kind::file && k != kind::dir) || file_mover_is_temporary_download(s.c_str()))
                continue;
            bool inner = false;
            if (!transfer_one(s, candidate + "/" + e, &inner)) return false;
        }
        return true;
    }
    pu_log_wv(kTag, "no free name for %s", wanted.c_str());
    return false;
}

bool job::run() {
    if (file_mover_is_temporary_download(src.c_str())) {
        pu_log_wv(kTag, "a temporary download file is not moved: %s", src.c_str());
        return false;
    }
    if (transfer_path_is_under(dst.c_str(), src.c_str())) {
        pu_log_wv(kTag, "cannot copy %s into itself (%s)", src.c_str(), dst.c_str());
        return false;
    }
    const bool top = is_top_dir(src);
    src = strip_slash(src);
    const std::string name = top ? title : base_name(src);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        pu_log_wv(kTag, "no usable destination name for %s", src.c_str());
        return false;
    }
    const std::string d = strip_slash(dst);
    const std::string wanted = kind_of(d) == kind::dir ? (d == "/" ? "" : d) + "/" + name : d;
    uint64_t size = 0;
    const kind k = kind_of(src, &size);
    if (k == kind::file) {
        total = size;
    } else if (k == kind::dir) {
        if (!sum_sizes(src, 0, &total)) return false;
    } else {
        pu_log_wv(kTag, "not a file or directory: %s", src.c_str());
        return false;
    }
    {
        guard g(&mover->lock);
        mover->total = total;
    }
    return place(src, wanted, top && k == kind::dir);
}

void job_thread(void *argument) {
    std::unique_ptr<job> j(static_cast<job *>(argument));
    pu_thread self;
    pu_thread_self(&self);
    if (!pu_thread_is_nptl() || !pu_thread_set_policy(&self, kBatchPolicy))
        pu_thread_set_priority(&self, kThreadPriority);
    file_mover *m = j->mover;
    const bool ok = j->run();
    if (ok) {
        j->done = j->total;
        if (m->progress) m->progress(j->total, j->total, m->user);
    }
    if (m->status)
        m->status(ok ? (j->move ? FILE_MOVER_MOVED : FILE_MOVER_COPIED)
                     : (j->cancelled() ? FILE_MOVER_CANCELLED : FILE_MOVER_FAILED),
                  m->user);
    pu_mutex_lock(&m->lock);
    m->running = false;
    pu_cond_broadcast(&m->cond);
    pu_mutex_unlock(&m->lock);
}

std::vector<std::string> copy_list(const pu_str_array *list) {
    std::vector<std::string> out;
    if (!list) return out;
    const uint32_t n = pu_array_count(&list->list);
    for (uint32_t i = 0; i < n; ++i)
        if (const char *s = pu_str_array_get_pos(list, i)) out.emplace_back(s);
    return out;
}

}  // namespace

pu_bool file_mover_is_temporary_download(const char *path) {
    if (!path) return false;
    const std::string p = strip_slash(path);
    const std::string name = base_name(p);
    return !name.empty() && name[0] == '.' && p.size() >= 4 &&
           p.compare(p.size() - 4, 4, "dtcp") == 0;
}

pu_bool file_mover_pattern_matches(const char *pattern, const char *path) {
    if (!pattern || !path) return false;
    auto split = [](std::string_view s) {
        std::vector<std::string_view> parts;
        while (!s.empty()) {
            const size_t slash = s.find('/');
            const std::string_view part = s.substr(0, slash);
            if (!part.empty()) parts.push_back(part);
            if (slash == std::string_view::npos) break;
            s.remove_prefix(slash + 1);
        }
        return parts;
    };
    const auto a = split(pattern), b = split(path);
    if (a.size() != b.size() || (*pattern == '/') != (*path == '/')) return false;
    constexpr std::string_view id = "[ID]";
    for (size_t i = 0; i < a.size(); ++i) {
        const size_t at = a[i].find(id);
        if (at == std::string_view::npos) {
            if (a[i] != b[i]) return false;
            continue;
        }
        const std::string_view head = a[i].substr(0, at), tail = a[i].substr(at + id.size());
        if (b[i].size() <= head.size() + tail.size() || b[i].substr(0, head.size()) != head ||
            b[i].substr(b[i].size() - tail.size()) != tail)
            return false;
    }
    return true;
}

pu_bool file_mover_init(file_mover *mover) {
    memset(mover, 0, sizeof *mover);
    if (!pu_mutex_create(&mover->lock)) return false;
    if (!pu_cond_create(&mover->cond)) {
        pu_mutex_free(&mover->lock);
        return false;
    }
    pu_str_array_init(&mover->same_volume_roots);
    pu_str_array_init(&mover->top_dirs);
    pu_uchar_array_init(&mover->src_path);
    pu_uchar_array_init(&mover->dst_path);
    pu_uchar_array_init(&mover->title);
    return true;
}

void file_mover_free(file_mover *mover) {
    pu_str_array_free(&mover->same_volume_roots);
    pu_str_array_free(&mover->top_dirs);
    pu_array_free(&mover->src_path);
    pu_array_free(&mover->dst_path);
    pu_array_free(&mover->title);
    pu_cond_free(&mover->cond);
    pu_mutex_free(&mover->lock);
}

pu_bool file_mover_start(file_mover *mover, const char *src, const char *dst, const char *title,
                         pu_bool move, file_mover_status_handler status,
                         file_mover_progress_handler progress,
                         file_mover_before_file_hook before_file,
                         file_mover_after_file_hook after_file, void *user) {
    guard g(&mover->lock);
    if (mover->running || !src || !*src || !dst || !*dst) {
        pu_log_ev(kTag, "Failed to start move.");
        return false;
    }
    auto j = std::unique_ptr<job>(new (std::nothrow) job());
    if (!j) {
        pu_log_ev(kTag, "Failed to start move.");
        return false;
    }
    j->mover = mover;
    j->src = src;
    j->dst = dst;
    j->title = title ? title : "";
    j->move = move;
    j->patterns = copy_list(mover->sync_dirs);
    j->roots = copy_list(&mover->same_volume_roots);
    j->top_dirs = copy_list(&mover->top_dirs);
    set_text(&mover->src_path, j->src);
    set_text(&mover->dst_path, j->dst);
    set_text(&mover->title, j->title);
    mover->move = move;
    mover->status = status;
    mover->progress = progress;
    mover->before_file = before_file;
    mover->after_file = after_file;
    mover->user = user;
    mover->cancel = false;
    mover->total = 0;
    mover->done = 0;
    mover->running = true;
    pu_thread t;
    pu_thread_init(&t);
    job *raw = j.release();
    if (!pu_thread_create(&t, 0, job_thread, raw)) {
        delete raw;
        mover->running = false;
        pu_log_ev(kTag, "Failed to start move.");
        return false;
    }
    pu_thread_detach(&t);
    return true;
}

void file_mover_wait(file_mover *mover) {
    guard g(&mover->lock);
    while (mover->running) pu_cond_wait(&mover->cond, &mover->lock);
}

void file_mover_cancel(file_mover *mover) {
    guard g(&mover->lock);
    if (mover->running) mover->cancel = true;
}

pu_bool file_mover_is_running(file_mover *mover) {
    guard g(&mover->lock);
    return mover->running;
}

void file_mover_set_sync_dirs(file_mover *mover, const pu_str_array *patterns) {
    guard g(&mover->lock);
    mover->sync_dirs = patterns;
}

pu_bool file_mover_add_same_volume_root(file_mover *mover, const char *path) {
    guard g(&mover->lock);
    return path && pu_str_array_cato(&mover->same_volume_roots, path);
}

void file_mover_clear_top_dirs(file_mover *mover) {
    guard g(&mover->lock);
    pu_str_array_truncate(&mover->top_dirs);
}

pu_bool file_mover_add_top_dir(file_mover *mover, const char *path) {
    guard g(&mover->lock);
    return path && pu_str_array_cato(&mover->top_dirs, path);
}
