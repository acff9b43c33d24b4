// Fuzzes the checks of side files (the pictures, thumbnails and DIDL-Lite documents beside a
// shared file) on folders that anyone who writes into a share can fill: each input builds one
// shared folder in a scratch directory, beside a second share and a file outside every share,
// then asks the checks about every name of the folder. The input is a list of 3-byte records
// (a name of the folder, what it is: a file, a folder, a FIFO or a symbolic link to one of a
// table of targets: beside it, through a subfolder or "..", into the other share, outside by an
// absolute path, dangling, to itself, to another link; and a modification time), then a text
// checked as a WM collection id. Properties: a name counts as a side file only when it resolves
// to a regular file in the folder itself, with that file's modification time; a regular file
// always counts, and so does a link that resolves to one in the folder; the search over a list
// of names gives the first one that counts; a time's text scans back to the time; a collection
// id passes only as hex digits and dashes of at most 36, upper-cased.
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "metadata/pmetadata_side_file.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr size_t kMaxInput = 512;

const char *const kNames[] = {"Folder.jpg",
                              "AlbumArtSmall.jpg",
                              "clip.thm",
                              "clip.mpg.xml",
                              "AlbumArt_{0A1B2C3D-0000-4000-8000-00000000CAFE}_Large.jpg",
                              "x.jpg",
                              "link",
                              "sub"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Link targets; "@" stands for the scratch directory's absolute path.
const char *const kTargets[] = {"x.jpg",
                                "./x.jpg",
                                "sub/x.jpg",
                                "sub/../x.jpg",
                                "../share/x.jpg",
                                "../other/secret.jpg",
                                "@/secret.jpg",
                                "@/share/x.jpg",
                                "nothere.jpg",
                                "link",
                                "Folder.jpg",
                                "sub",
                                "..",
                                "/",
                                "Folder.jpg/",
                                "../share/sub/../Folder.jpg"};
constexpr size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

const int64_t kTimes[] = {0, 1, 1700000000, -1, 2147483647, 2147483648LL, 4102444800LL, -86400};

std::string g_root;   // the scratch directory, resolved
std::string g_share;  // g_root + "/share"

bool write_file(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok;
}

void set_time(const std::string &path, int64_t when) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const char *n : kNames) remove_tree(path + "/" + n);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool setup() {
    char dir[] = "/tmp/fuzz_side_file.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return false;
    g_root = resolved;
    g_share = g_root + "/share";
    return mkdir((g_root + "/other").c_str(), 0755) == 0 &&
           write_file(g_root + "/other/secret.jpg", "other share") &&
           write_file(g_root + "/secret.jpg", "outside every share") &&
           mkdir(g_share.c_str(), 0755) == 0;
}

void clean_up() {
    remove_tree(g_share);
    unlink((g_root + "/other/secret.jpg").c_str());
    rmdir((g_root + "/other").c_str());
    unlink((g_root + "/secret.jpg").c_str());
    rmdir(g_root.c_str());
}

// Whether the path resolves to a regular file directly in the share, and that file's time.
bool resolves_beside(const std::string &path, int64_t *mtime) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return false;
    const std::string target = resolved;
    const size_t slash = target.rfind('/');
    struct stat st;
    if (slash == std::string::npos || target.substr(0, slash) != g_share ||
        stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

void build(const uint8_t *data, size_t records) {
    remove_tree(g_share);
    check(mkdir(g_share.c_str(), 0755) == 0);
    for (size_t i = 0; i < records; ++i) {
        const uint8_t *r = data + 3 * i;
        const std::string path = g_share + "/" + kNames[r[0] % kNameCount];
        const int64_t when = kTimes[r[2] % (sizeof kTimes / sizeof kTimes[0])];
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) continue;  // the first record of a name holds
        switch (r[1] & 3) {
            case 0:
                check(write_file(path, "side file"));
                break;
            case 1:
                check(mkdir(path.c_str(), 0755) == 0);
                // A folder may hold a file of the same name as one beside it.
                check(write_file(path + "/x.jpg", "in the subfolder"));
                break;
            case 2:
                check(mkfifo(path.c_str(), 0644) == 0);
                break;
            default: {
                std::string target = kTargets[(r[1] >> 2) % kTargetCount];
                if (!target.empty() && target[0] == '@') target = g_root + target.substr(1);
                check(symlink(target.c_str(), path.c_str()) == 0);
                break;
            }
        }
        set_time(path, when);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    atexit(clean_up);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const size_t records = size / 3 < 12 ? size / 3 : 12;
    build(data, records);

    const std::string folder = g_share + "/";
    for (const char *name : kNames) {
        const std::string path = folder + name;
        int64_t mtime = INT64_MIN;
        int64_t expected = INT64_MIN;
        const bool counts = pmetadata_side_file_status(path, &mtime) != 0;
        const bool beside = resolves_beside(path, &expected);
        struct stat st;
        const bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // Counting, resolving beside it and, for a plain file, being regular are one answer.
        check(counts == beside);
        if (regular) check(counts);
        if (counts) check(mtime == expected);
        int64_t back = 0;
        check(
            pmetadata_side_file_scan_time(pmetadata_side_file_time_text(expected).c_str(), &back) &&
            back == expected);
        check(pmetadata_side_file_directory(path) == folder);
    }
    // The search gives the first name that counts, in the order asked.
    for (size_t first = 0; first < kNameCount; ++first) {
        const char *names[kNameCount];
        for (size_t i = 0; i < kNameCount; ++i) names[i] = kNames[(first + i) % kNameCount];
        std::string found;
        const bool any = pmetadata_side_file_find(folder, names, kNameCount, &found) != 0;
        std::string expected;
        int64_t mtime = 0;
        for (const char *n : names) {
            if (resolves_beside(folder + n, &mtime)) {
                expected = folder + n;
                break;
            }
        }
        check(any == !expected.empty());
        if (any) check(found == expected);
    }

    const std::string text(reinterpret_cast<const char *>(data) + 3 * records, size - 3 * records);
    std::string id;
    const bool passed = pmetadata_side_file_collection_id_text(text.c_str(), &id) != 0;
    const size_t length = strlen(text.c_str());
    const bool shape =
        length > 0 && length <= 36 && strspn(text.c_str(), "0123456789abcdefABCDEF-") == length;
    check(passed == shape);
    if (passed) {
        check(id.size() == length);
        for (size_t i = 0; i < length; ++i) {
            check(id[i] == (text[i] >= 'a' && text[i] <= 'f' ? text[i] - 'a' + 'A' : text[i]));
        }
    } else {
        check(id.empty() || !shape);
    }
    return 0;
}
