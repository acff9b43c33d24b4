// The crawler's first scan of a share of 10 000 media files of mixed types (music, pictures,
// videos; hard links of a few fixtures made by bench/make_crawler_tree.sh) into an empty
// content database with the server's parsers and the common populator, against a lower bound
// for the same work in the same run: stat every file, read its first 64 KiB and insert one row
// per file in one plain SQLite transaction. Then the re-scan of the unchanged tree.
//
// Counters: files per second of the scan, of the lower bound and of the re-scan, the ratio of
// the scan's time to the lower bound's (goal: at most 3), the re-scan's speed-up over the first
// scan (goal: at least 10) and the peak resident set size of the process after the scan in MB
// (goal: under 40), and the objects the first scan created (10 100: the items and the
// folders). The worker's processor seconds for the scan and the re-scan show how much of the
// time is the crawler's own work on a machine that others share.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "crawler/pcrawler_fs.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/app/dms_registries.h"
#include "testing/pu_test_support.h"

namespace {

constexpr int files = 10000;

std::string source(const std::string &relative) {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../" + relative;
}

struct ended {
    std::atomic<int> count{0};
    std::atomic<int> created{0};
    std::string path;
};

pu_bool on_event(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *e = static_cast<ended *>(user);
    if (context->type == PCRAWLER_FS_EVENT_ADDED) ++e->created;
    if ((context->type == PCRAWLER_FS_EVENT_END ||
         context->type == PCRAWLER_FS_EVENT_END_WITH_ERRORS) &&
        context->path != nullptr && e->path == context->path) {
        ++e->count;
    }
    return true;
}

// Stat, 64 KiB read and one row per file in one transaction.
double lower_bound_seconds(const std::string &share, const std::string &db_path) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3 *h = nullptr;
    if (sqlite3_open(db_path.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, "CREATE TABLE f (path TEXT, size INTEGER, mtime INTEGER, head BLOB)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO f VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    std::vector<char> buffer(65536);
    std::vector<std::string> folders{share};
    for (size_t i = 0; i < folders.size(); ++i) {
        DIR *d = opendir(folders[i].c_str());
        if (d == nullptr) continue;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string p = folders[i] + e->d_name;
            struct stat st;
            if (stat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(p + "/");
                continue;
            }
            const int fd = open(p.c_str(), O_RDONLY);
            const ssize_t n = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
            if (fd >= 0) close(fd);
            sqlite3_bind_text(insert, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, st.st_size);
            sqlite3_bind_int64(insert, 3, st.st_mtime);
            sqlite3_bind_blob(insert, 4, buffer.data(), n > 0 ? static_cast<int>(n) : 0,
                              SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        closedir(d);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds the thread has used so far.
double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double peak_rss_mb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_crawler_scan(benchmark::State &state) {
    pu_testing::scratch_dir dir;
    int status = -1;
    pu_testing::run_command(pu_testing::shell_quote(source("bench/make_crawler_tree.sh")) + " " +
                                pu_testing::shell_quote(dir.file("tree")) + " " +
                                std::to_string(files),
                            &status);
    if (status != 0) {
        state.SkipWithError("the tree cannot be made");
        return;
    }
    const std::string share = dir.file("tree") + "/share/";
    const std::string db_path = dir.file("cds.db");
    pu_testing::run_command("sqlite3 -batch " + pu_testing::shell_quote(db_path + ".bak") + " < " +
                                pu_testing::shell_quote(source("cdsrdb/schema/cdsrdb_4_2.sql")),
                            &status);
    pcdsrdb *db = pcdsrdb_sqlite2_create(db_path.c_str());
    if (status != 0 || db == nullptr || !pcdsrdb_start(db)) {
        state.SkipWithError("no content database");
        return;
    }
    dms_parser_factories parsers;
    dms_parser_factories_init(&parsers);
    pmetadata_resource_url_base base;
    pmetadata_resource_url_base_init(&base);
    pmetadata_resource_url_base_set_scheme(&base, "http");
    pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]");
    pmetadata_resource_url_base_set_path(&base, "/dms/media/");
    pmetadata_populator_manager manager;
    pmetadata_populator_manager_init(&manager);
    pmetadata_populator_manager_set_resource_url_base(&manager, &base);
    pmetadata_populator *common = pmetadata_common_populator_create();
    common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*");
    pmetadata_populator_manager_add_populator(&manager, common);
    pcrawler_fs crawler;
    pcrawler_fs_init(&crawler, db);
    pcrawler_fs_set_parser_registry(&crawler, parsers.list);
    pcrawler_fs_set_populator_manager(&crawler, &manager);
    pu_multi_param types;
    pu_str_array_init(&types);
    pu_multi_param_add(&types, "audio/mpeg", "mp3");
    pu_multi_param_add(&types, "image/jpeg", "jpg");
    pu_multi_param_add(&types, "video/x-msvideo", "avi");
    pcrawler_fs_set_shared_file_types(&crawler, &types);
    pu_str_array_free(&types);
    ended end;
    end.path = share;
    pcrawler_fs_add_event_listener(&crawler, on_event, &end);
    pcrawler_fs_start(&crawler);
    pu_thread worker;
    pcrawler_fs_get_thread(&crawler, &worker);

    double cpu = 0;
    auto scan = [&]() {
        const int before = end.count;
        const double cpu_start = thread_cpu_seconds(worker.id);
        const auto start = std::chrono::steady_clock::now();
        pcrawler_fs_add_task(&crawler, share.c_str());
        // Bounded: ten minutes at most.
        while (end.count == before &&
               std::chrono::steady_clock::now() - start < std::chrono::minutes(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cpu = thread_cpu_seconds(worker.id) - cpu_start;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double first = 0, again = 0, lower = 0, rss = 0, first_cpu = 0, again_cpu = 0;
    for (auto _ : state) {
        lower = lower_bound_seconds(share, dir.file("lower.db"));
        first = scan();
        first_cpu = cpu;
        rss = peak_rss_mb();
        state.counters["objects_created"] = end.created.load();
        again = scan();
        again_cpu = cpu;
    }
    pcrawler_fs_stop(&crawler);
    pcrawler_fs_free(&crawler);
    pmetadata_populator_manager_free(&manager);
    pmetadata_resource_url_base_free(&base);
    dms_parser_factories_free(&parsers);
    pcdsrdb_free(db);
    state.counters["scan_files_per_s"] = files / first;
    state.counters["lower_bound_files_per_s"] = files / lower;
    state.counters["ratio_to_lower_bound"] = first / lower;
    state.counters["rescan_files_per_s"] = files / again;
    state.counters["rescan_speedup"] = first / again;
    state.counters["peak_rss_mb"] = rss;
    state.counters["scan_worker_cpu_s"] = first_cpu;
    state.counters["rescan_worker_cpu_s"] = again_cpu;
}

BENCHMARK(BM_crawler_scan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
