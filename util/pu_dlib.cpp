// Shared libraries over dlopen. A bare name becomes "lib<name>.so" so that callers name a
// plug-in the way the linker would. A plug-in is loaded through the descriptor it was examined
// on, named as /proc/self/fd/N: the loader then opens that very file, not whatever the
// folder's entry names by the time of the load.
#include "util/pu_dlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTag[] = "dlib";
const char kPluginSuffix[] = ".so";
// Bounds the descriptors pu_dlib_load_fd copies to find a number no loaded library is named by.
constexpr size_t kMaxDescriptorCopies = 64;

}  // namespace

pu_bool pu_dlib_load(pu_dlib *dlib, const char *name) {
    *dlib = nullptr;
    if (name == nullptr) return false;
    std::string file;
    if (strchr(name, '/') != nullptr) {
        file = name;
    } else {
        file.append("lib").append(name).append(".so");
    }
    *dlib = dlopen(file.c_str(), RTLD_LAZY);
    if (*dlib == nullptr) {
        const char *why = dlerror();
        pu_log_wv(kTag, "cannot load %s: %s", file.c_str(), why != nullptr ? why : "unknown");
        return false;
    }
    return true;
}

void *pu_dlib_name(pu_dlib dlib, const char *symbol) {
    if (dlib == nullptr || symbol == nullptr) return nullptr;
    return dlsym(dlib, symbol);
}

pu_bool pu_dlib_free(pu_dlib dlib) {
    if (dlib == nullptr) return false;
    return dlclose(dlib) == 0;
}

namespace {

// The checks of pu_dlib_plugin_file_ok; the open descriptor or -1.
int open_plugin_file(const char *path, const char *tag, pu_bool *examined) {
    *examined = false;
    if (path == nullptr) return -1;
    if (!pu_str_end(path, kPluginSuffix)) {
        *examined = true;
        pu_log_wv(tag, "not a plugin, skipped: %s", path);
        return -1;
    }
    // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat can tell it is no regular file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        *examined = true;
        pu_log_wv(tag, "not a regular file, skipped: %s", path);
        return -1;
    }
    if (fd < 0) {
        pu_log_wv(tag, "cannot open plugin, skipped: %s", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        pu_log_wv(tag, "cannot examine plugin, skipped: %s", path);
        return -1;
    }
    *examined = true;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        pu_log_wv(tag, "not a regular file, skipped: %s", path);
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        pu_log_wv(tag, "plugin writable by other users, skipped: %s", path);
        return -1;
    }
    return fd;
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int find_loaded_name(dl_phdr_info *info, size_t, void *data) {
    const std::string *name = static_cast<const std::string *>(data);
    return info->dlpi_name != nullptr && *name == info->dlpi_name ? 1 : 0;
}

// The loader takes a library whose name matches one already loaded for that library without
// opening anything, and a descriptor number is reused once closed: the name of a descriptor
// through which an earlier plug-in was loaded would give that plug-in again.
bool name_is_loaded(const std::string &name) {
    return dl_iterate_phdr(find_loaded_name, const_cast<std::string *>(&name)) != 0;
}

}  // namespace

pu_dir pu_dlib_plugin_dir_open(const char *path, const char *tag, pu_bool *refused) {
    pu_bool ignored = false;
    if (refused == nullptr) refused = &ignored;
    *refused = false;
    if (path == nullptr) return nullptr;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        *refused = true;
        pu_log_wv(tag, "cannot examine plugin folder, nothing loaded: %s", path);
        return nullptr;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        close(fd);
        *refused = true;
        pu_log_wv(tag, "plugin folder writable by other users, nothing loaded: %s", path);
        return nullptr;
    }
    pu_dir dir = fdopendir(fd);
    if (dir == nullptr) close(fd);
    return dir;
}

int pu_dlib_plugin_file_open(const char *path, const char *tag) {
    pu_bool examined = false;
    return open_plugin_file(path, tag, &examined);
}

pu_bool pu_dlib_plugin_file_ok(const char *path, const char *tag, pu_bool *examined) {
    pu_bool ignored = false;
    int fd = open_plugin_file(path, tag, examined != nullptr ? examined : &ignored);
    if (fd < 0) return false;
    close(fd);
    return true;
}

pu_bool pu_dlib_load_fd(pu_dlib *dlib, int fd, const char *path) {
    *dlib = nullptr;
    if (fd < 0 || path == nullptr) return false;
    // Copies of the descriptor stay open until the load is done, so each one has a new number.
    std::vector<int> copies;
    int load_fd = fd;
    std::string name = fd_path(load_fd);
    while (name_is_loaded(name) && copies.size() < kMaxDescriptorCopies) {
        load_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (load_fd < 0) break;
        copies.push_back(load_fd);
        name = fd_path(load_fd);
    }
    const char *why = "no descriptor number free of a loaded library's name";
    if (load_fd >= 0 && !name_is_loaded(name)) {
        *dlib = dlopen(name.c_str(), RTLD_LAZY);
        if (*dlib == nullptr) why = dlerror();
    }
    for (int copy : copies) close(copy);
    if (*dlib == nullptr) {
        pu_log_wv(kTag, "cannot load %s: %s", path, why != nullptr ? why : "unknown");
        return false;
    }
    return true;
}
