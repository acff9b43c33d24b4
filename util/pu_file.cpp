// Files and directories over POSIX calls.
//
// Copying reads and writes in large blocks and compares the open target with the source by
// device and inode before it truncates anything, so copying or moving a file onto itself (or
// onto a hard link of itself) is refused instead of emptying it. The target is opened without
// following a symbolic link. A move across file systems forces the copy to the device before
// the source is removed, so a power cut leaves at least one complete file. Only a regular file
// is a target, and a failed copy removes the target only when the copy created it.

#include "util/pu_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "util/pu_alloc.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kDirMode = 0755;
constexpr size_t kCopyBlock = 128 * 1024;
constexpr uint32_t kRenameRetryMsec = 300;

void fill_status(const struct stat &st, pu_file_status *out) {
    out->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    out->mtime = static_cast<int32_t>(st.st_mtime);
    out->size = static_cast<uint64_t>(st.st_size);
}

pu_bool open_with(int *fd, const char *path, int flags) {
    *fd = open(path, flags | O_CLOEXEC, kFileMode);
    return *fd != -1;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes fd keeping the errno of an earlier failure.
void close_quietly(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// The copy behind pu_file_copy and the cross-file-system move; with sync the target's data and
// metadata reach the device before it returns true.
// With fresh the target must not exist yet (EEXIST otherwise).
bool copy_file(const char *source, const char *target, bool sync, bool fresh = false) {
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in == -1) return false;
    struct stat src;
    if (fstat(in, &src) != 0) {
        close_quietly(in);
        return false;
    }
    if (S_ISDIR(src.st_mode)) {
        close(in);
        errno = EISDIR;
        return false;
    }
    // Non-blocking, so that a FIFO or device at the target cannot hold the caller up before it
    // is refused; for a regular file the flag changes nothing.
    constexpr int kTargetFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    int out = open(target, kTargetFlags | O_CREAT | O_EXCL, src.st_mode & 0777);
    if (out == -1 && errno == EEXIST && !fresh) {
        created = false;
        out = open(target, kTargetFlags);
    }
    if (out == -1) {
        close_quietly(in);
        return false;
    }
    struct stat dst;
    const bool dst_ok = fstat(out, &dst) == 0;
    if (!dst_ok || same_file(src, dst) || !S_ISREG(dst.st_mode)) {
        // Never remove or truncate here: the target may be the source itself.
        if (dst_ok) errno = EINVAL;
        close_quietly(out);
        close_quietly(in);
        return false;
    }
    void *buffer = pu_alloc(kCopyBlock);
    bool ok = buffer != nullptr && ftruncate(out, 0) == 0;
    while (ok) {
        size_t count = 0;
        if (!pu_file_read(in, buffer, kCopyBlock, &count)) {
            ok = false;
        } else if (count == 0) {
            break;
        } else {
            ok = pu_file_write_all(out, buffer, count);
        }
    }
    pu_alloc_free(buffer);
    if (ok) {
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        ok = fchmod(out, src.st_mode & 0777) == 0 && futimens(out, times) == 0;
    }
    if (ok && sync) ok = fsync(out) == 0;
    close_quietly(in);
    if (close(out) != 0) ok = false;
    if (!ok && created) {
        const int saved = errno;
        unlink(target);
        errno = saved;
    }
    return ok;
}

// A name for a temporary file beside path (same folder, so on the same file system) that no
// other mover of this process picks; the caller creates it exclusively and retries on EEXIST.
std::string temporary_beside(const char *path, uint32_t attempt) {
    static std::atomic<uint32_t> counter{0};
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    return folder + ".pu_move." + std::to_string(getpid()) + "." + std::to_string(++counter) + "." +
           std::to_string(attempt);
}

// Flushes the folder that holds path, so that a rename in it reaches the device.
void sync_folder_of(const char *path) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return;
    fsync(fd);
    close(fd);
}

// Moves across file systems. The copy goes to a temporary name in the target's folder and is
// flushed before one rename puts it in place, so a copy that fails (a full disk, a read error)
// leaves an existing target as it was. When the source then cannot be removed, the old target
// (kept under a hard link) is put back, so that the move has not happened.
bool move_file(const char *source, const char *target) {
    std::string temporary;
    bool copied = false;
    for (uint32_t attempt = 0; attempt < 16 && !copied; ++attempt) {
        temporary = temporary_beside(target, attempt);
        copied = copy_file(source, temporary.c_str(), true, true);
        if (!copied && errno != EEXIST) return false;
    }
    if (!copied) return false;
    auto fail = [&temporary]() {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return false;
    };
    // The old target, kept until the source is gone (a file system without hard links keeps
    // none and the move cannot then be taken back).
    std::string kept;
    struct stat st;
    const bool existed = lstat(target, &st) == 0;
    if (existed && S_ISREG(st.st_mode)) {
        for (uint32_t attempt = 0; attempt < 16 && kept.empty(); ++attempt) {
            const std::string name = temporary_beside(target, attempt);
            if (link(target, name.c_str()) == 0) {
                kept = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    if (rename(temporary.c_str(), target) != 0) {
        if (!kept.empty()) unlink(kept.c_str());
        return fail();
    }
    sync_folder_of(target);
    if (unlink(source) != 0) {
        const int saved = errno;
        // Back to the old target; a target that was not there goes again. When the old one
        // could not be kept, the copy stays: two complete files rather than one lost.
        if (!kept.empty()) {
            rename(kept.c_str(), target);
        } else if (!existed) {
            unlink(target);
        }
        errno = saved;
        return false;
    }
    if (!kept.empty()) unlink(kept.c_str());
    return true;
}

}  // namespace

int pu_file_stdin(void) {
    return 0;
}
int pu_file_stdout(void) {
    return 1;
}
int pu_file_stderr(void) {
    return 2;
}

char pu_file_separator(void) {
    return '/';
}
const char *pu_file_line_feed(void) {
    return "\r";
}
const char *pu_file_get_invalid_file_name_chars(void) {
    return "/";
}

pu_bool pu_file_is_absolute_path(const char *path) {
    return path[0] == '/';
}

const char *pu_file_get_suffix(const char *path) {
    const char *end = path + strlen(path);
    const char *dot = strrchr(path, '.');
    const char *slash = strrchr(path, '/');
    if (dot == nullptr || (slash != nullptr && dot < slash)) return end;
    return dot + 1;
}

pu_bool pu_file_get_status(const char *path, pu_file_status *out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    fill_status(st, out);
    return true;
}

pu_bool pu_file_get_fstatus(int fd, pu_file_status *out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    fill_status(st, out);
    return true;
}

pu_bool pu_file_is_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

pu_bool pu_file_is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

pu_bool pu_file_set_time(const char *path, int32_t time) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

pu_bool pu_file_get_system_status(const char *path, pu_file_system_status *out) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return false;
    const uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    out->total = block * static_cast<uint64_t>(vfs.f_blocks);
    out->available = block * static_cast<uint64_t>(vfs.f_bavail);
    out->used = out->total - out->available;
    return true;
}

pu_bool pu_file_open_read(int *fd, const char *path) {
    return open_with(fd, path, O_RDONLY);
}

pu_bool pu_file_open_create(int *fd, const char *path) {
    return open_with(fd, path, O_WRONLY | O_CREAT | O_EXCL);
}

pu_bool pu_file_open_truncate(int *fd, const char *path) {
    return open_with(fd, path, O_WRONLY | O_CREAT | O_TRUNC);
}

pu_bool pu_file_open_truncate_tmp(int *fd, const char *path) {
    return pu_file_open_truncate(fd, path);
}

pu_bool pu_file_open_truncate_private(int *fd, const char *path) {
    *fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (*fd == -1) return false;
    if (fchmod(*fd, kPrivateFileMode) != 0) {
        close_quietly(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

pu_bool pu_file_make_private(const char *path) {
    return chmod(path, kPrivateFileMode) == 0;
}

pu_bool pu_file_open_write(int *fd, const char *path) {
    return open_with(fd, path, O_WRONLY | O_CREAT);
}

pu_bool pu_file_open_readwrite(int *fd, const char *path) {
    return open_with(fd, path, O_RDWR | O_CREAT);
}

pu_bool pu_file_close(int fd) {
    if (fd == -1) return true;
    return close(fd) == 0;
}

pu_bool pu_file_read(int fd, void *buffer, size_t size, size_t *count) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n == -1 && errno == EINTR);
    if (n < 0) {
        *count = 0;
        return false;
    }
    *count = static_cast<size_t>(n);
    return true;
}

pu_bool pu_file_write(int fd, const void *data, size_t length, size_t *count) {
    ssize_t n;
    do {
        n = write(fd, data, length);
    } while (n == -1 && errno == EINTR);
    if (n < 0) {
        *count = 0;
        return false;
    }
    *count = static_cast<size_t>(n);
    return true;
}

pu_bool pu_file_write_all(int fd, const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        size_t count = 0;
        if (!pu_file_write(fd, p, length, &count)) return false;
        if (count == 0) {
            // A write that takes nothing would loop for ever.
            errno = EIO;
            return false;
        }
        p += count;
        length -= count;
    }
    return true;
}

pu_bool pu_file_flush(int fd) {
    return fdatasync(fd) == 0;
}

pu_bool pu_file_seek_set(int fd, uint64_t offset, uint64_t *pos) {
    const off_t r = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (r == static_cast<off_t>(-1)) return false;
    if (pos != nullptr) *pos = static_cast<uint64_t>(r);
    return true;
}

pu_bool pu_file_seek_pos(int fd, uint64_t *pos) {
    const off_t r = lseek(fd, 0, SEEK_CUR);
    if (r == static_cast<off_t>(-1)) return false;
    *pos = static_cast<uint64_t>(r);
    return true;
}

pu_bool pu_file_get_first_line(const char *path, char *buffer, size_t size) {
    int fd;
    if (!pu_file_open_read(&fd, path)) return false;
    size_t count = 0;
    const bool read_ok = pu_file_read(fd, buffer, size, &count);
    close_quietly(fd);
    if (!read_ok) return false;
    size_t line = 0;
    while (line < count && buffer[line] != '\r' && buffer[line] != '\n') ++line;
    if (line >= size) return false;
    buffer[line] = '\0';
    return true;
}

pu_bool pu_file_remove(const char *path) {
    return unlink(path) == 0;
}

pu_bool pu_file_copy(const char *source, const char *target) {
    return copy_file(source, target, false);
}

pu_bool pu_file_rename(const char *source, const char *target) {
    struct stat src, dst;
    if (lstat(source, &src) == 0 && lstat(target, &dst) == 0 && same_file(src, dst)) {
        errno = EINVAL;
        return false;
    }
    if (rename(source, target) == 0) return true;
    if (errno != EXDEV) return false;
    return move_file(source, target);
}

pu_bool pu_file_rename_wait(const char *source, const char *target, uint32_t msec) {
    if (pu_file_rename(source, target)) return true;
    uint64_t first_failure = 0;
    pu_time_monotonic_msec(&first_failure);
    for (;;) {
        pu_thread_sleep(kRenameRetryMsec);
        if (pu_file_rename(source, target)) return true;
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        if (now - first_failure >= msec) return false;
    }
}

pu_bool pu_dir_make(const char *path) {
    if (mkdir(path, kDirMode) == 0) return true;
    if (errno != EEXIST) return false;
    const int saved = errno;
    if (pu_file_is_dir(path)) return true;
    errno = saved;
    return false;
}

pu_bool pu_dir_remove(const char *path) {
    return rmdir(path) == 0;
}

pu_bool pu_dir_open(pu_dir *dir, const char *path) {
    *dir = opendir(path);
    return *dir != nullptr;
}

const char *pu_dir_read(pu_dir dir) {
    for (;;) {
        const struct dirent *entry = readdir(dir);
        if (entry == nullptr) return nullptr;
        const char *name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) return name;
    }
}

pu_bool pu_dir_close(pu_dir dir) {
    if (dir == nullptr) return false;
    return closedir(dir) == 0;
}
