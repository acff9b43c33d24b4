// Fuzzes the browsed path of the file-system service: the input is the path, browsed with and
// without hidden entries against a fixed scratch tree (a root with folders, a hidden folder,
// links that stay inside and one that leads out, a sibling whose name begins with the root's).
// Every listing must parse with RapidJSON (validating UTF-8), and every directory it names,
// but "." and "..", must resolve inside the root.
#include <rapidjson/document.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/fsj.h"

namespace {

std::vector<std::string> g_roots;
std::string g_resolved_root;

std::string resolved(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r != nullptr ? r : "";
    free(r);
    return out;
}

bool inside(const std::string &path) {
    return !path.empty() && (path == g_resolved_root || path.compare(0, g_resolved_root.size() + 1,
                                                                     g_resolved_root + "/") == 0);
}

void check(const std::string &path, bool hidden) {
    std::string body;
    if (fsj_browse(g_roots, path.c_str(), hidden, &body) != nullptr) return;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("dirs") || !d["dirs"].IsArray()) {
        abort();
    }
    if (path.empty()) return;
    std::string wanted = path;
    if (wanted.back() != '/' && wanted.back() != '\\') wanted.push_back('/');
    const std::string dir = resolved(wanted);
    if (!inside(dir)) abort();
    for (const auto &v : d["dirs"].GetArray()) {
        const std::string name(v.GetString(), v.GetStringLength());
        if (name == "." || name == "..") continue;
        if (!inside(resolved(dir + "/" + name))) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char scratch[] = "/tmp/fuzz_fsj_browse.XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) abort();
    for (const char *d :
         {"root", "root/a", "root/a/b", "root/.h", "root/q\"t", "rootX", "out", "out/x"}) {
        if (mkdir(d, 0755) != 0) abort();
    }
    if (symlink("a", "root/in") != 0 || symlink("../out", "root/away") != 0 ||
        symlink("../../root/a", "root/a/b/up") != 0 || symlink("root", "alias") != 0) {
        abort();
    }
    g_roots = {"root/"};
    g_resolved_root = resolved("root");
    if (g_resolved_root.empty()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path(reinterpret_cast<const char *>(data), size);
    if (path.find('\0') != std::string::npos || size > 4096) return 0;
    check(path, false);
    check(path, true);
    return 0;
}
