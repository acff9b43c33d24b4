// Shared libraries over dlopen. A bare name becomes "lib<name>.so" so that callers name a
// plug-in the way the linker would.
#include "util/pu_dlib.h"

#include <dlfcn.h>
#include <string.h>

#include <string>

#include "util/pu_log.h"

namespace {

const char kTag[] = "dlib";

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
