// Shared libraries over dlopen. A bare name becomes "lib<name>.so" so that callers name a
// plug-in the way the linker would.
#include "util/pu_dlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTag[] = "dlib";
const char kPluginSuffix[] = ".so";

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

pu_bool pu_dlib_plugin_file_ok(const char *path, const char *tag, pu_bool *examined) {
    pu_bool ignored = false;
    if (examined == nullptr) examined = &ignored;
    *examined = false;
    if (path == nullptr) return false;
    if (!pu_str_end(path, kPluginSuffix)) {
        *examined = true;
        pu_log_wv(tag, "not a plugin, skipped: %s", path);
        return false;
    }
    // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat can tell it is no regular file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        *examined = true;
        pu_log_wv(tag, "not a regular file, skipped: %s", path);
        return false;
    }
    if (fd < 0) {
        pu_log_wv(tag, "cannot open plugin: %s", path);
        return false;
    }
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    close(fd);
    if (!stated) {
        pu_log_wv(tag, "cannot examine plugin: %s", path);
        return false;
    }
    *examined = true;
    if (!S_ISREG(st.st_mode)) {
        pu_log_wv(tag, "not a regular file, skipped: %s", path);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
        pu_log_wv(tag, "plugin writable by other users, skipped: %s", path);
        return false;
    }
    return true;
}
