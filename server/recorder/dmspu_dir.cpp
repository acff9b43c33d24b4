// Shared directories and files. A mode is changed through a descriptor opened with
// O_NOFOLLOW, so that a link put in place of the path (by another share user) never passes
// the change on to what it points to; a directory is created with mkdir itself, so that an
// existing one (made meanwhile by someone else) is told apart and keeps its mode.
#include "server/recorder/dmspu_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "dmspu_dir";

bool chmod_no_follow(const char *path, int flags, mode_t mode) {
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!ok)
        pu_log_ev(kTag, "Cannot change permission of the file: errno=%d, path=%s", error, path);
    return ok;
}

}  // namespace

pu_bool dmspu_dir_make(const char *path) {
    if (path == nullptr || *path == '\0') return false;
    if (pu_file_is_dir(path)) return true;
    if (mkdir(path, 0777) != 0) {
        if (errno == EEXIST && pu_file_is_dir(path)) return true;
        pu_log_ev(kTag, "Cannot make the directory: errno=%d, path=%s", errno, path);
        return false;
    }
    return chmod_no_follow(path, O_RDONLY | O_DIRECTORY, 0777);
}

pu_bool dmspu_file_chmod(const char *path) {
    if (path == nullptr || *path == '\0') return false;
    return chmod_no_follow(path, O_RDONLY, 0666);
}
