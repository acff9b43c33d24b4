// The automatic synchroniser against a manual synchronisation, and the watches a new share
// costs.
//
// BM_auto_sync_copy: 1 000 media files (hard links of a few fixtures, bench/make_crawler_tree.sh)
// are copied into an empty share, once into a share watched by the automatic synchroniser and
// then into a share of the plain synchroniser, which is asked to synchronise it (a manual
// sync), with the server's parsers and the common populator into content databases of
// their own. Each time runs from the start of the copy until the last file is stored (its
// object added and the crawler's batch committed). Counters: both times, the copy's own time,
// the automatic one's excess over the manual one (goal: at most 3 s, of which the detector's
// quiet time is 2 s) and the files each stored.
//
// BM_auto_sync_tenth_share: nine shares of 25 directories each are watched, then a tenth of 31
// joins. The watches are read from the kernel (the inotify descriptor's fdinfo), whose watch
// numbers are never reused: the tenth share adds exactly its own directories and the nine
// keep theirs (none removed, none added again).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "crawler/pcrawler_fs.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/app/dms_registries.h"
#include "server/sync/fs_sync.h"
#include "server/sync/fs_sync_auto.h"
#include "server/sync/fs_sync_auto_private.h"
#include "testing/pu_test_support.h"

namespace {

using pu_testing::shell_quote;

constexpr int files = 1000;

std::string source(const std::string &relative) {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../" + relative;
}

struct progress {
    std::atomic<int> items{0};  // items added
    std::atomic<int> idles{0};
    std::atomic<int> ends{0};
};

pu_bool on_event(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *p = static_cast<progress *>(user);
    if (context->type == PCRAWLER_FS_EVENT_IDLE) ++p->idles;
    if (context->type == PCRAWLER_FS_EVENT_END) ++p->ends;
    if (context->type == PCRAWLER_FS_EVENT_ADDED && context->path != nullptr &&
        context->path[0] != '\0' && context->path[strlen(context->path) - 1] != '/') {
        ++p->items;
    }
    return true;
}

// Waits (bounded) until pred holds; false when the bound passed first.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One synchroniser, plain or automatic, on a content database of its own in dir.
class world {
public:
    world(const std::string &dir, bool automatic) : dir_(dir) {
        int status = -1;
        const std::string db_path = dir + "/cds.db";
        pu_testing::run_command("sqlite3 -batch " + shell_quote(db_path + ".bak") + " < " +
                                    shell_quote(source("cdsrdb/schema/cdsrdb_4_2.sql")),
                                &status);
        db_ = status == 0 ? pcdsrdb_sqlite2_create(db_path.c_str()) : nullptr;
        if (db_ == nullptr || !pcdsrdb_start(db_)) return;
        dms_parser_factories_init(&parsers_);
        pmetadata_resource_url_base_init(&base_);
        pmetadata_resource_url_base_set_scheme(&base_, "http");
        pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]");
        pmetadata_resource_url_base_set_path(&base_, "/dms/media/");
        pmetadata_populator_manager_init(&manager_);
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        pmetadata_populator *common = pmetadata_common_populator_create();
        common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*");
        pmetadata_populator_manager_add_populator(&manager_, common);
        made_ = true;
        const std::string temp = dir + "/tmp";
        const std::string types = dir + "/sync_types.txt";
        const std::string folders = dir + "/sync_dirs.txt";
        if (mkdir(temp.c_str(), 0755) != 0 ||
            !pu_testing::write_file(types,
                                    "audio/mpeg,mp3\nimage/jpeg,jpg\nvideo/x-msvideo,avi\n") ||
            !pu_testing::write_file(folders, "")) {
            return;
        }
        sync_ = automatic ? fs_sync_auto_create(db_, parsers_.list, &manager_, temp.c_str(),
                                                nullptr, "Folders", nullptr, nullptr)
                          : fs_sync_create(nullptr, db_, parsers_.list, &manager_, temp.c_str(),
                                           nullptr, "Folders", nullptr, nullptr);
        if (sync_ == nullptr || !sync_->ops.load_shared_file_type_list(sync_, types.c_str()) ||
            !sync_->ops.load_sync_dir_list(sync_, folders.c_str()) ||
            !pcrawler_fs_add_event_listener(fs_sync_get_crawler(sync_), on_event, &progress_)) {
            free_sync();
        }
    }
    ~world() {
        free_sync();
        if (made_) {
            pmetadata_populator_manager_free(&manager_);
            pmetadata_resource_url_base_free(&base_);
            dms_parser_factories_free(&parsers_);
        }
        if (db_ != nullptr) pcdsrdb_free(db_);
    }
    fs_sync *sync() { return sync_; }
    progress &events() { return progress_; }
    bool share(const std::string &path) {
        const char *error = nullptr;
        return sync_->ops.share_folder(sync_, path.c_str(), false, FS_SYNC_MEDIA_CLASS_ALL, &error);
    }
    // Starts the synchroniser and waits for the first synchronisation of the shares.
    bool start() {
        const int ends = progress_.ends;
        return sync_->ops.start(sync_) &&
               wait_until([&] { return progress_.ends > ends; }, std::chrono::seconds(60));
    }

private:
    void free_sync() {
        if (sync_ != nullptr) sync_->ops.free(sync_);
        sync_ = nullptr;
    }
    std::string dir_;
    pcdsrdb *db_ = nullptr;
    dms_parser_factories parsers_;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    bool made_ = false;
    fs_sync *sync_ = nullptr;
    progress progress_;
};

struct copy_timing {
    double copy_s = 0;
    double stored_s = -1;  // -1: the files were not all stored in time
    int stored = 0;
};

// Copies the tree into the share, calls after_copy, and times until every file is stored: its
// last object added and the crawler's next idle event, after the batch's commit.
template <typename After>
copy_timing copy_and_wait(world &w, const std::string &tree, const std::string &share,
                          After after_copy) {
    copy_timing t;
    progress &p = w.events();
    const int items = p.items;
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    pu_testing::run_command("cp -R " + shell_quote(tree) + "/. " + shell_quote(share), &status);
    t.copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) return t;
    after_copy();
    const bool all =
        wait_until([&] { return p.items - items >= files; }, std::chrono::seconds(120));
    const int idles = p.idles;
    const bool idle = all && wait_until([&] { return p.idles > idles; }, std::chrono::seconds(10));
    t.stored = p.items - items;
    if (idle) {
        t.stored_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return t;
}

void BM_auto_sync_copy(benchmark::State &state) {
    pu_testing::scratch_dir dir;
    int status = -1;
    pu_testing::run_command(shell_quote(source("bench/make_crawler_tree.sh")) + " " +
                                shell_quote(dir.file("tree")) + " " + std::to_string(files),
                            &status);
    if (status != 0) {
        state.SkipWithError("the tree cannot be made");
        return;
    }
    const std::string tree = dir.file("tree") + "/share";
    copy_timing manual, automatic;
    for (auto _ : state) {
        for (const char *d : {"manual", "auto", "manual/share", "auto/share"}) {
            mkdir(dir.file(d).c_str(), 0755);
        }
        // The automatic one first: what a first run pays once counts against it.
        {
            world w(dir.file("auto"), true);
            const std::string share = dir.file("auto/share") + "/";
            if (w.sync() == nullptr || !w.share(share) || !w.start()) {
                state.SkipWithError("the automatic synchroniser cannot start");
                return;
            }
            automatic = copy_and_wait(w, tree, share, [] {});
            w.sync()->ops.stop(w.sync());
        }
        {
            world w(dir.file("manual"), false);
            const std::string share = dir.file("manual/share") + "/";
            if (w.sync() == nullptr || !w.share(share) || !w.start()) {
                state.SkipWithError("the plain synchroniser cannot start");
                return;
            }
            manual = copy_and_wait(w, tree, share,
                                   [&] { w.sync()->ops.sync_directory(w.sync(), share.c_str()); });
            w.sync()->ops.stop(w.sync());
        }
    }
    if (manual.stored_s < 0 || automatic.stored_s < 0) {
        state.SkipWithError("the files were not all stored within two minutes");
    }
    state.counters["manual_s"] = manual.stored_s;
    state.counters["auto_s"] = automatic.stored_s;
    state.counters["auto_minus_manual_s"] = automatic.stored_s - manual.stored_s;
    state.counters["copy_s"] = automatic.copy_s;
    state.counters["manual_files_stored"] = manual.stored;
    state.counters["auto_files_stored"] = automatic.stored;
}

// The watch numbers of the inotify descriptor fd, from the kernel.
std::set<long> kernel_watches(int fd) {
    std::set<long> out;
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    const std::string key = "inotify wd:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            out.insert(std::strtol(line.c_str() + key.size(), nullptr, 16));
        }
    }
    return out;
}

// A share of 1 + branches + branches * leaves directories below root.
bool make_share(const std::string &root, int branches, int leaves) {
    if (mkdir(root.c_str(), 0755) != 0) return false;
    for (int b = 0; b < branches; ++b) {
        const std::string branch = root + "/b" + std::to_string(b);
        if (mkdir(branch.c_str(), 0755) != 0) return false;
        for (int l = 0; l < leaves; ++l) {
            if (mkdir((branch + "/l" + std::to_string(l)).c_str(), 0755) != 0) return false;
        }
    }
    return true;
}

void BM_auto_sync_tenth_share(benchmark::State &state) {
    pu_testing::scratch_dir dir;
    mkdir(dir.file("w").c_str(), 0755);
    for (int i = 0; i < 10; ++i) {
        // Nine of 1 + 4 + 4 * 5 = 25 directories, the tenth of 1 + 5 + 5 * 5 = 31.
        if (!make_share(dir.file("s" + std::to_string(i)), i < 9 ? 4 : 5, 5)) {
            state.SkipWithError("the shares cannot be made");
            return;
        }
    }
    const int tenth_dirs = 31;
    long added = -1, removed = -1, kept = -1, before_count = 0;
    for (auto _ : state) {
        world w(dir.file("w"), true);
        if (w.sync() == nullptr) {
            state.SkipWithError("the automatic synchroniser cannot be made");
            return;
        }
        const int fd = fs_sync_auto_of(w.sync())->detector.fd;
        for (int i = 0; i < 9; ++i) {
            if (!w.share(dir.file("s" + std::to_string(i)))) {
                state.SkipWithError("a share is refused");
                return;
            }
        }
        const std::set<long> before = kernel_watches(fd);
        const auto start = std::chrono::steady_clock::now();
        const bool shared = w.share(dir.file("s9"));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!shared) {
            state.SkipWithError("the tenth share is refused");
            return;
        }
        const std::set<long> after = kernel_watches(fd);
        added = static_cast<long>(std::count_if(after.begin(), after.end(),
                                                [&](long wd) { return before.count(wd) == 0; }));
        removed = static_cast<long>(std::count_if(before.begin(), before.end(),
                                                  [&](long wd) { return after.count(wd) == 0; }));
        kept = static_cast<long>(before.size()) - removed;
        before_count = static_cast<long>(before.size());
    }
    state.counters["nine_shares_watches"] = static_cast<double>(before_count);
    state.counters["tenth_share_dirs"] = tenth_dirs;
    state.counters["watches_added"] = static_cast<double>(added);
    state.counters["watches_removed"] = static_cast<double>(removed);
    state.counters["watches_kept"] = static_cast<double>(kept);
    if (added != tenth_dirs || removed != 0) {
        state.SkipWithError("the tenth share did not add exactly its own directories");
    }
}

BENCHMARK(BM_auto_sync_copy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_auto_sync_tenth_share)->Iterations(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
