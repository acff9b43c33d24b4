// Fixture files of the stored formats written by each architecture; see pu_cross_arch.h. The
// files are packed and unpacked with the host's gzip tool, which runs natively under the
// emulator as every other host tool does.
#include "testing/pu_cross_arch.h"

#include <stdlib.h>
#include <string.h>

#include "testing/pu_test_support.h"

namespace pu_testing {

const char *build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__arm__)
    return "armhf";
#else
    return "unknown";
#endif
}

const std::vector<std::string> &cross_architectures() {
    static const std::vector<std::string> names = {"x86_64", "armhf"};
    return names;
}

namespace {

std::string fixture_path(const std::string &dir, const std::string &name, const std::string &arch) {
    return dir + "/" + name + "_" + arch + ".gz";
}

bool run_gzip(const std::string &cmd, std::string *error) {
    int status = -1;
    std::string out = run_command(cmd + " 2>&1", &status);
    if (status == 0) return true;
    *error = cmd + ": " + out;
    return false;
}

}  // namespace

bool unpack_cross_fixture(const std::string &dir, const std::string &name, const std::string &arch,
                          const std::string &to, std::string *error) {
    std::string from = fixture_path(dir, name, arch);
    if (!file_exists(from)) {
        *error = from + " is missing (made by testing/make-cross-arch-fixtures)";
        return false;
    }
    return run_gzip("gzip -dc " + shell_quote(from) + " > " + shell_quote(to), error);
}

bool pack_cross_fixture(const std::string &from, const std::string &dir, const std::string &name,
                        std::string *error) {
    // -n leaves the name and time out of the packed file, so equal files pack equally.
    return run_gzip("gzip -9nc " + shell_quote(from) + " > " +
                        shell_quote(fixture_path(dir, name, build_architecture())),
                    error);
}

bool cross_fixture_write_requested() {
    const char *v = getenv("PU_CROSS_ARCH_WRITE");
    return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace pu_testing
