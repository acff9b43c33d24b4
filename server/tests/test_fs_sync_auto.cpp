// The automatic synchroniser: its change handler on synthetic reports (a table of files, side
// files, sub-folders and pending paths, and a randomised run checking that pending sub-folders
// never cover one another and always cover every reported folder), the detector's targets
// refreshed by difference as folders are shared and unshared, the ignore filters, and real
// inotify in a scratch tree: a copied file stored through a single-path task, a new folder, a
// removal, processing stopped while stopped, a cover picture reaching the tracks beside it
// through the album-art populator, a second share watched as soon as it is shared, the
// detector's thread on the batch policy, and repeated starts and stops while files are
// written.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/sync/fs_sync_auto.h"
#include "server/sync/fs_sync_auto_private.h"
#include "crawler/tests/crawler_test_db.h"
#include "media/pmedia_mp3.h"
#include "metadata/pmetadata_albumart_populator.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"

namespace {

using namespace pcrawler_testing;
using pu_testing::shell_quote;

// A one-second MP3 track (ffmpeg) and a 160 x 160 cover picture (ImageMagick), made once per
// program; empty when the tools fail.
const std::string &art_media_dir() {
    // Both statics are filled on the first call. The scratch_dir is not deleted here, so the two
    // media files stay on disk for later callers and the returned reference stays valid.
    static pu_testing::scratch_dir *dir = nullptr;
    static std::string path;
    if (dir == nullptr) {
        dir = new pu_testing::scratch_dir();
        // The status starts at a failing value, so it reads as zero only if run_command sets it
        // so.
        int status = -1;
        const std::string out = dir->file("media");
        // The steps are joined with &&, so the status is zero only when the folder, the picture
        // and the track have all been made.
        const std::string log = pu_testing::run_command(
            "mkdir -p " + shell_quote(out) + " && convert -size 160x160 gradient:red-blue " +
                "-quality 85 " + shell_quote(out + "/tn.jpg") +
                " && ffmpeg -nostdin -hide_banner -loglevel fatal -y -f lavfi " +
                "-i sine=frequency=440:sample_rate=44100 -t 1 -c:a libmp3lame -b:a 128k " +
                shell_quote(out + "/track.mp3") + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << log;
        // A failure is remembered too: dir is no longer NULL, so later calls return the empty path
        // without running the tools again, and callers test for it with empty().
        path = status == 0 ? out : std::string();
    }
    return path;
}

// Copies the entries in index order, so a comparison with an expected list also checks the order,
// unless the caller sorts the result first.
std::vector<std::string> strings(const pu_str_array *a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a->list); ++i) {
        out.emplace_back(pu_str_array_get_pos(a, i));
    }
    return out;
}

// A pu_str_array built from a list, or NULL for a missing list.
class str_list {
public:
    // Keeps a NULL list apart from an empty one, which the change handler treats differently. The
    // array is initialised in both cases, so the destructor can free it without a test, and
    // present_ alone decides whether get() returns NULL.
    explicit str_list(const std::vector<std::string> *items) : present_(items != nullptr) {
        pu_str_array_init(&a_);
        if (items != nullptr) {
            for (const auto &s : *items) EXPECT_TRUE(pu_str_array_cato(&a_, s.c_str()));
        }
    }
    ~str_list() { pu_str_array_free(&a_); }
    const pu_str_array *get() const { return present_ ? &a_ : nullptr; }

private:
    bool present_;
    pu_str_array a_;
};

// The crawler's listener appends to events while the test thread polls them, so both sides take
// the lock.
struct recorder {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events;
};

// Idle reports are accepted but not stored. A missing path is stored as an empty string, because a
// std::string cannot be built from NULL.
pu_bool record(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    if (context->type == PCRAWLER_FS_EVENT_IDLE) return true;
    auto *r = static_cast<recorder *>(user);
    std::lock_guard<std::mutex> guard(r->lock);
    r->events.emplace_back(context->type, context->path ? context->path : "");
    return true;
}

// Builds a synchroniser over a scratch database and a small folder tree, without starting it. The
// pointers sync_, a_ and s_ lead to one and the same synchroniser: a_ is reached from sync_ and s_
// is the head inside a_, so only sync_ is freed. Tests call the public operations through sync_
// and look into the detector and the pending lists through a_ and s_.
class FsSyncAutoTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = open_content_db(dir_.file("cds.db"));
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base_));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        // The manager is given the address of base_, so base_ has to be set up before this call
        // and outlive the manager. TearDown keeps to that by freeing the manager first.
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*"));
        if (album_art_) {
            // The MP3 parser and populator before the common one, the album-art populator
            // after it, as the server orders them.
            parsers_ = pmedia_parser_factory_list_create();
            ASSERT_NE(parsers_, nullptr);
            mp3_factory_ = pmedia_mp3_parser_factory_create();
            ASSERT_NE(mp3_factory_, nullptr);
            ASSERT_TRUE(pmedia_parser_factory_list_add(parsers_, mp3_factory_));
            // The braced list calls both create functions, left to right, before the first pass of
            // the loop, and the loop then adds the populators in that same order. A NULL result is
            // noticed only when its turn comes.
            for (pmetadata_populator *p : {pmetadata_mp3_populator_create(), common,
                                           pmetadata_albumart_populator_create()}) {
                ASSERT_NE(p, nullptr);
                p->set_internal_resource_enabled(p, false);
                ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, p));
            }
        } else {
            ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, common));
        }
        temp_ = dir_.file("tmp");
        ASSERT_EQ(mkdir(temp_.c_str(), 0755), 0);
        // The root ends in a slash, and p() relies on it when it simply appends a relative path:
        // p("a/") gives the share folder followed by "a/". Folder paths in these tests keep their
        // trailing slash, while file paths have none.
        root_ = dir_.file("share") + "/";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        // Parents come before their children because mkdir makes one level at a time. The folder
        // "ab" begins with the name "a" without lying inside it, which tells a comparison of
        // folders from one of bare prefixes.
        for (const char *d : {"a", "a/b", "c", "c/d", "ab"}) {
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
        }
        folders_ = dir_.file("sync_dirs.txt");
        types_ = dir_.file("sync_types.txt");
        // The folder list starts empty, so the detector has no targets until a test shares a
        // folder.
        ASSERT_TRUE(pu_testing::write_file(folders_, ""));
        ASSERT_TRUE(pu_testing::write_file(types_, "audio/mpeg,mp3\nimage/jpeg,jpg,jpeg\n"));
        // In the plain fixture parsers_ is still NULL here; only the album-art variant passes a
        // parser list.
        sync_ = fs_sync_auto_create(db_, parsers_, &manager_, temp_.c_str(), nullptr, "Folders",
                                    nullptr, nullptr);
        ASSERT_NE(sync_, nullptr);
        a_ = fs_sync_auto_of(sync_);
        s_ = &a_->head;
        ASSERT_TRUE(sync_->ops.load_shared_file_type_list(sync_, types_.c_str()));
        ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
        // The listener is added before any test calls start, so the events of the first
        // synchronisation are recorded as well.
        ASSERT_TRUE(pcrawler_fs_add_event_listener(fs_sync_get_crawler(sync_), record, &rec_));
    }
    void TearDown() override {
        // The synchroniser goes first because it was created over the database, the parsers and
        // the manager. The manager follows, then the base it points to, and the database is freed
        // last.
        if (sync_ != nullptr) sync_->ops.free(sync_);
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        if (mp3_factory_ != nullptr) mp3_factory_->free(mp3_factory_);
        pmedia_parser_factory_list_free(parsers_);
        pcdsrdb_free(db_);
    }
    std::string p(const std::string &relative) { return root_ + relative; }
    // Returns "ok", the error text or "failed", so that a failed comparison in a test prints the
    // reason instead of a bare false.
    std::string share(const std::string &path) {
        const char *error = nullptr;
        const bool ok = sync_->ops.share_folder(sync_, path.c_str(), false, 7, &error);
        return ok ? "ok" : error != nullptr ? error : "failed";
    }
    std::string unshare(const std::string &path) {
        const char *error = nullptr;
        const bool ok = sync_->ops.unshare_folder(sync_, path.c_str(), false, &error);
        return ok ? "ok" : error != nullptr ? error : "failed";
    }
    // The result is sorted, so tests can compare it with a fixed list whatever order the detector
    // keeps.
    std::vector<std::string> targets() {
        pu_str_array out;
        pu_str_array_init(&out);
        EXPECT_TRUE(pmedia_detector_get_target_dirs(&a_->detector, &out));
        auto result = strings(&out);
        pu_str_array_free(&out);
        std::sort(result.begin(), result.end());
        return result;
    }
    // The watched directories of the target root.
    std::vector<std::string> watched(const std::string &root) {
        std::vector<std::string> out;
        // The detector's own thread may be using the targets while a test reads them, so the
        // directories are copied out under its mutex. A root that is not a target gives an empty
        // list.
        pu_mutex_guard guard(&a_->detector.mutex);
        for (uint32_t i = 0; i < pu_array_count(&a_->detector.targets); ++i) {
            auto *t = static_cast<pmedia_detector_target *>(
                pu_ptr_array_get_pos(&a_->detector.targets, i));
            if (root == t->root) out = strings(&t->dirs);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Calls the change handler directly on the test's thread, with no detector or inotify between
    // them. A NULL vector reaches the handler as a NULL array and an empty vector as an empty
    // array. Both arrays live until the call returns.
    void report(const std::string &root, const std::vector<std::string> *subs,
                const std::vector<std::string> *files) {
        str_list s(subs), f(files);
        fs_sync_auto_on_change(root.c_str(), s.get(), f.get(), a_);
    }
    // Takes no lock, so it belongs in tests that have not started the synchroniser. It leaves
    // categorize_only as it was.
    void clear_pending() {
        pu_str_array_truncate(&s_->pending_folders);
        pu_str_array_truncate(&s_->pending_subfolders);
        pu_str_array_truncate(&s_->pending_paths);
    }
    // Searches the whole record each time, so an event that came before the call also counts. A
    // test that waits for a second event of the same type and path must call clear_events() first.
    bool wait_for(int type, const std::string &path, int seconds = 10) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                // The inner block ends before the sleep, which releases the lock and lets the
                // listener append between two looks.
                std::lock_guard<std::mutex> guard(rec_.lock);
                for (const auto &e : rec_.events) {
                    if (e.first == type && e.second == path) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::pair<int, std::string>> events() {
        std::lock_guard<std::mutex> guard(rec_.lock);
        return rec_.events;
    }
    void clear_events() {
        std::lock_guard<std::mutex> guard(rec_.lock);
        rec_.events.clear();
    }
    // The count comes back as text, which is why callers compare it with "0" and "1".
    std::string stored(const std::string &path) {
        return sqlite(dir_.file("cds.db"),
                      "SELECT count(*) FROM original_cache WHERE pemra_file = '" + path + "';");
    }

    // The stored DIDL-Lite of the path's object.
    std::string didl_of(const std::string &path) {
        // A path without a stored object matches no row, so the result does not contain the text
        // that didl_gets() looks for and it goes on polling.
        return sqlite(dir_.file("cds.db"),
                      "SELECT d.didl FROM original_cache o JOIN didl d ON d.oid = o.oid WHERE "
                      "o.pemra_file = '" +
                          path + "';");
    }
    // Waits (at most 10 s) until the stored DIDL-Lite of the path holds part.
    bool didl_gets(const std::string &path, const std::string &part) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (didl_of(path).find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (at most 10 s) for the crawler to end a task of the path, after which its last
    // batch is committed.
    bool ended(const std::string &path) { return wait_for(PCRAWLER_FS_EVENT_END, path); }

    // Waits (at most 10 s) until the count of stored objects of the path is want.
    bool stored_becomes(const std::string &path, const std::string &want) {
        // The database is polled because an ADDED or DESTROYED event can be recorded before the
        // batch that holds the change is committed.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (stored(path) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool album_art_ = false;  // set before SetUp: the MP3 and album-art populator chain
    pmedia_parser_factory_list *parsers_ = nullptr;
    pmedia_parser_factory *mp3_factory_ = nullptr;
    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    std::string temp_, root_, folders_, types_;
    fs_sync *sync_ = nullptr;
    fs_sync_auto *a_ = nullptr;
    fs_sync_impl *s_ = nullptr;
    recorder rec_;
};

TEST_F(FsSyncAutoTest, ReportsBecomeRequests) {
    const std::string s = "/s/";
    // The folders are written straight into the lists, without share_folder, so "/s/" and "/f/"
    // need not exist on disk. One class value is added for each folder, which keeps the lists of
    // folders and classes equally long.
    ASSERT_TRUE(pu_str_array_cato(&s_->shared_folders, "/s/"));
    const uint32_t all = 7;
    ASSERT_TRUE(pu_uint32_array_copyn(&s_->shared_classes, &all, 1));
    // "/f/" is only in the share-force list and "/u/" is in neither list. The last two rows use
    // this to show that the first is queued and the second is not.
    ASSERT_TRUE(pu_str_array_cato(&s_->force_folders, "/f/"));
    ASSERT_TRUE(pu_uint32_array_copyn(&s_->force_classes, &all, 1));
    using list = std::vector<std::string>;
    // A row holds what is pending before the report, the report itself, and the three lists
    // expected after it. The has_ flags choose between a NULL list and the given one, which may be
    // empty.
    struct row {
        const char *name;
        list pending_paths_before, pending_subs_before;
        std::string root;
        bool has_subs;
        list subs;
        bool has_files;
        list files;
        list want_paths, want_subs, want_folders;
    };
    // In "files and side files elsewhere", x.mp3 becomes a pending path and its folder "/s/a/" is
    // not queued, while Folder.jpg turns into its folder "/s/b/". In the row with a NULL file
    // list, "/s/a/b/in.mp3" is dropped because the newly pending "/s/a/" contains it, and
    // "/s/c/old.mp3" stays. When the reported folder is already covered, as "/s/a/b/" is by
    // "/s/a/", the sub-folder list is unchanged and the shared root "/s/" is queued instead.
    const row rows[] = {
        {"one file", {}, {}, s, true, {"/s/a/"}, true, {"/s/a/x.mp3"}, {"/s/a/x.mp3"}, {}, {}},
        {"a file already pending is not repeated",
         {"/s/a/x.mp3"},
         {},
         s,
         true,
         {"/s/a/"},
         true,
         {"/s/a/x.mp3"},
         {"/s/a/x.mp3"},
         {},
         {}},
        {"side files only",
         {},
         {},
         s,
         true,
         {"/s/a/"},
         true,
         {"/s/a/FOLDER.JPG", "/s/a/AlbumArtSmall.JPG", "/s/a/x.Didl", "/s/a/clip.THM",
          "/s/a/y.info"},
         {},
         {"/s/a/"},
         {}},
        {"side files only, their folder already pending",
         {},
         {"/s/a/"},
         s,
         true,
         {"/s/a/"},
         true,
         {"/s/a/Folder.jpg"},
         {},
         {"/s/a/"},
         {"/s/"}},
        {"files and side files elsewhere",
         {},
         {},
         s,
         true,
         {"/s/a/", "/s/b/"},
         true,
         {"/s/a/x.mp3", "/s/b/Folder.jpg"},
         {"/s/a/x.mp3"},
         {"/s/b/"},
         {}},
        {"NULL file list keeps pending paths elsewhere",
         {"/s/c/old.mp3", "/s/a/b/in.mp3"},
         {},
         s,
         true,
         {"/s/a/"},
         false,
         {},
         {"/s/c/old.mp3"},
         {"/s/a/"},
         {}},
        {"empty file list keeps pending paths",
         {"/s/c/old.mp3"},
         {},
         s,
         true,
         {"/s/a/"},
         true,
         {},
         {"/s/c/old.mp3"},
         {"/s/a/"},
         {}},
        {"deeper folder adds nothing",
         {},
         {"/s/a/"},
         s,
         true,
         {"/s/a/b/"},
         false,
         {},
         {},
         {"/s/a/"},
         {"/s/"}},
        {"parent replaces both",
         {},
         {"/s/a/", "/s/a/b/", "/s/ab/"},
         s,
         true,
         {"/s/"},
         false,
         {},
         {},
         {"/s/"},
         {}},
        {"a sibling sharing a prefix is not covered",
         {},
         {"/s/a/"},
         s,
         true,
         {"/s/ab/"},
         false,
         {},
         {},
         {"/s/a/", "/s/ab/"},
         {}},
        {"nothing new, share-force folder queued",
         {},
         {},
         "/f/",
         false,
         {},
         false,
         {},
         {},
         {},
         {"/f/"}},
        {"nothing new, unknown folder not queued", {}, {}, "/u/", false, {}, false, {}, {}, {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one synchroniser, so whatever an earlier row left pending has to go
        // first.
        clear_pending();
        for (const auto &x : r.pending_paths_before) {
            ASSERT_TRUE(pu_str_array_cato(&s_->pending_paths, x.c_str()));
        }
        for (const auto &x : r.pending_subs_before) {
            ASSERT_TRUE(pu_str_array_cato(&s_->pending_subfolders, x.c_str()));
        }
        // Set before each report so that the check at the end of the loop can see whether the
        // handler cleared it.
        s_->categorize_only = true;
        report(r.root, r.has_subs ? &r.subs : nullptr, r.has_files ? &r.files : nullptr);
        EXPECT_EQ(strings(&s_->pending_paths), r.want_paths);
        EXPECT_EQ(strings(&s_->pending_subfolders), r.want_subs);
        EXPECT_EQ(strings(&s_->pending_folders), r.want_folders);
        // Works out from the expected lists whether the report adds or removes anything. The
        // folder list is compared with empty because no row fills it beforehand. For "one file"
        // the paths go from none to one, so the flag must be cleared; for "a file already pending
        // is not repeated" the lists stay equal, so it must remain set.
        const bool changed = !r.want_folders.empty() || r.want_subs != r.pending_subs_before ||
                             r.want_paths != r.pending_paths_before;
        EXPECT_EQ(s_->categorize_only != 0, !changed);
    }
    clear_pending();
}

TEST_F(FsSyncAutoTest, RandomReportsKeepSubFoldersDisjointAndCovering) {
    // The seed is fixed, so a failure at report n comes back at the same n in the next run.
    std::mt19937 rng(55);
    // "ab" and "a b" both begin with "a", so a cover test that ignored the slash after a folder
    // name would fail here.
    const char *names[] = {"a", "b", "ab", "a b", "c"};
    auto random_folder = [&] {
        std::string f = "/s/";
        // The depth is 0 to 3. Depth 0 gives "/s/" itself, which covers everything else that can
        // be drawn.
        const int depth = static_cast<int>(rng() % 4);
        for (int i = 0; i < depth; ++i) f += std::string(names[rng() % 5]) + "/";
        return f;
    };
    for (int n = 0; n < 10000; ++n) {
        // Clears the lists about once in fifty reports. Without this, the first "/s/" would stay
        // pending and cover all later folders, and the rest of the run would test nothing new.
        if (rng() % 50 == 0) clear_pending();
        std::vector<std::string> subs;
        // One to three folders are drawn independently, so a single report may hold duplicates or
        // a folder together with its own parent.
        const int k = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < k; ++i) subs.push_back(random_folder());
        report("/s/", &subs, nullptr);
        const auto pending = strings(&s_->pending_subfolders);
        for (size_t i = 0; i < pending.size(); ++i) {
            for (size_t j = 0; j < pending.size(); ++j) {
                if (i == j) continue;
                // The comparison gives zero when pending[j] begins with pending[i]. Since entries
                // end in a slash, "/s/a/" covers "/s/a/b/" but not "/s/ab/". Two equal entries at
                // different positions fail as well, so this also rules out duplicates.
                ASSERT_NE(pending[j].compare(0, pending[i].size(), pending[i]), 0)
                    << pending[i] << " covers " << pending[j] << " after report " << n;
            }
        }
        for (const auto &sub : subs) {
            bool covered = false;
            // A reported folder counts as covered when an entry equals it or is one of its
            // parents, so merging may replace a folder but may not lose it.
            for (const auto &e : pending) covered |= sub.compare(0, e.size(), e) == 0;
            ASSERT_TRUE(covered) << sub << " after report " << n;
        }
    }
    clear_pending();
}

TEST_F(FsSyncAutoTest, TargetsFollowTheSharedFoldersByDifference) {
    EXPECT_TRUE(targets().empty());
    ASSERT_EQ(share(p("a/")), "ok");
    EXPECT_EQ(targets(), std::vector<std::string>{p("a/")});
    EXPECT_EQ(watched(p("a/")), (std::vector<std::string>{p("a/"), p("a/b/")}));
    // The watch descriptor of the first target is kept as a number. Finding the same number after
    // the second share shows that the watch was left in place and not removed and added again. The
    // target pointer itself is fetched anew later, because sharing may change the array.
    const int first_wd = pu_int_array_get(
        &static_cast<pmedia_detector_target *>(pu_ptr_array_get_pos(&a_->detector.targets, 0))->wds,
        0);
    ASSERT_EQ(share(p("c/")), "ok");
    EXPECT_EQ(targets(), (std::vector<std::string>{p("a/"), p("c/")}));
    // The first share kept its target and watches.
    auto *t = static_cast<pmedia_detector_target *>(pu_ptr_array_get_pos(&a_->detector.targets, 0));
    EXPECT_EQ(std::string(t->root), p("a/"));
    EXPECT_EQ(pu_int_array_get(&t->wds, 0), first_wd);
    EXPECT_EQ(unshare(p("a/")), "ok");
    EXPECT_EQ(targets(), std::vector<std::string>{p("c/")});
    // A share-force folder absorbs the shares inside it and is watched as a shared folder.
    EXPECT_TRUE(sync_->ops.share_folder_force(sync_, root_.c_str(), 7));
    EXPECT_EQ(targets(), std::vector<std::string>{root_});
    // Loading the list replaces the targets.
    ASSERT_TRUE(pu_testing::write_file(folders_, p("ab/") + "\n"));
    ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_EQ(targets(), std::vector<std::string>{p("ab/")});
}

TEST_F(FsSyncAutoTest, IgnorePatternsFilterWatchesAndEvents) {
    const std::string patterns = dir_.file("ignore.txt");
    // There is one expression to a line. "/d/$" matches a folder path that ends in "/d/", and the
    // second matches names ending in ".tmp"; the doubled backslash in the source writes a single
    // one to the file. The patterns are loaded before the share, so they already apply when its
    // directories are collected for watching.
    ASSERT_TRUE(pu_testing::write_file(patterns, "/d/$\n\\.tmp$\n"));
    ASSERT_TRUE(sync_->ops.load_ignore_patterns(sync_, patterns.c_str()));
    ASSERT_EQ(share(p("c/")), "ok");
    EXPECT_EQ(watched(p("c/")), std::vector<std::string>{p("c/")}) << "c/d/ is ignored";
    // The filter is taken from the detector and called by hand with the user pointer stored beside
    // it, so the result does not depend on real events or timing.
    auto *filter = a_->detector.event_filter;
    void *user = a_->detector.event_filter_user;
    ASSERT_NE(filter, nullptr);
    const std::string kept = p("c/x.mp3"), dropped = p("c/x.tmp");
    const pmedia_detector_event events[] = {{1, 0x100, 0, "x.mp3", kept.c_str()},
                                            {1, 0x100, 0, "x.tmp", dropped.c_str()},
                                            {1, 0x400, 0, nullptr, nullptr}};
    EXPECT_TRUE(filter(&a_->detector, &events[0], user));
    EXPECT_FALSE(filter(&a_->detector, &events[1], user));
    EXPECT_TRUE(filter(&a_->detector, &events[2], user)) << "a nameless event passes";
}

class FsSyncAutoRunTest : public FsSyncAutoTest {
protected:
    void SetUp() override {
        FsSyncAutoTest::SetUp();
        // This has to follow the base SetUp, which creates the detector. Waits and sleeps in the
        // tests derived from this fixture must allow for these 300 ms before a change is reported.
        pmedia_detector_set_quiet_msec(&a_->detector, 300);
    }
};

TEST_F(FsSyncAutoRunTest, ChangesOnDiskReachTheDatabase) {
    // Written before the folder is shared, and so before it is watched. Only the synchronisation
    // at start can find it.
    ASSERT_TRUE(pu_testing::write_file(p("a/first.mp3"), std::string(2048, 'm')));
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_TRUE(sync_->ops.start(sync_));
    EXPECT_TRUE(sync_->ops.should_process_pending(sync_));
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/first.mp3")));
    // Waiting for the end of the folder's task keeps its remaining events out of the record that
    // the next step examines.
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_END, p("a/")));
    clear_events();

    // A copied file is stored by a task for that path alone.
    ASSERT_TRUE(pu_testing::write_file(p("a/b/new.mp3"), std::string(2048, 'n')));
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/b/new.mp3")));
    EXPECT_TRUE(stored_becomes(p("a/b/new.mp3"), "1"));
    // Folder paths end in a slash, so a BEGIN event with such a path would mean that a whole
    // folder was crawled for one copied file.
    for (const auto &e : events()) {
        EXPECT_FALSE(e.first == PCRAWLER_FS_EVENT_BEGIN && e.second.back() == '/') << e.second;
    }

    // A new folder comes through a sub-folder task.
    clear_events();
    ASSERT_EQ(mkdir(p("a/new").c_str(), 0755), 0);
    // The file may exist before inotify watches the new folder, in which case no event names it.
    // The report of the folder must be enough to find it.
    ASSERT_TRUE(pu_testing::write_file(p("a/new/t.mp3"), std::string(2048, 't')));
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/new/t.mp3")));
    EXPECT_TRUE(stored_becomes(p("a/new/t.mp3"), "1"));

    // A removed file is destroyed.
    ASSERT_EQ(unlink(p("a/b/new.mp3").c_str()), 0);
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_DESTROYED, p("a/b/new.mp3")));
    EXPECT_TRUE(stored_becomes(p("a/b/new.mp3"), "0"));

    // Stopped, nothing is processed; the next start's full synchronisation catches up.
    sync_->ops.stop(sync_);
    EXPECT_FALSE(sync_->ops.should_process_pending(sync_));
    ASSERT_TRUE(pu_testing::write_file(p("a/late.mp3"), std::string(2048, 'l')));
    // 800 ms is more than twice the quiet time of 300 ms, so a running synchroniser would have had
    // time to take up the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(stored(p("a/late.mp3")), "0");
    ASSERT_TRUE(sync_->ops.start(sync_));
    // No earlier step could record this path, so the event must come from the second start.
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/late.mp3")));
    EXPECT_TRUE(stored_becomes(p("a/late.mp3"), "1"));

    // Unsharing stops the watching.
    EXPECT_EQ(unshare(p("a/")), "ok");
    EXPECT_TRUE(targets().empty());
}

TEST_F(FsSyncAutoRunTest, ASecondShareIsWatchedAtOnceAndTheFirstKeepsItsWatches) {
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_TRUE(sync_->ops.start(sync_));
    // Once the first synchronisation has ended, files written later can be reported only through
    // the watches.
    ASSERT_TRUE(ended(p("a/")));
    // Collects the descriptors in the order the target keeps them, under the detector's mutex. The
    // later comparison with first therefore requires the same numbers in the same order.
    const auto watch_descriptors = [&](const std::string &root) {
        std::vector<int> out;
        pu_mutex_guard guard(&a_->detector.mutex);
        for (uint32_t i = 0; i < pu_array_count(&a_->detector.targets); ++i) {
            auto *t = static_cast<pmedia_detector_target *>(
                pu_ptr_array_get_pos(&a_->detector.targets, i));
            if (root != t->root) continue;
            for (uint32_t k = 0; k < pu_array_count(&t->wds); ++k) {
                out.push_back(pu_int_array_get(&t->wds, k));
            }
        }
        return out;
    };
    const std::vector<int> first = watch_descriptors(p("a/"));
    // One watch is for "a/" and one for "a/b/".
    ASSERT_EQ(first.size(), 2u);

    // Shared while running: watched at once, although nothing synchronises it as a whole.
    ASSERT_EQ(share(p("c/")), "ok");
    EXPECT_EQ(watched(p("c/")), (std::vector<std::string>{p("c/"), p("c/d/")}));
    ASSERT_TRUE(pu_testing::write_file(p("c/d/x.mp3"), std::string(2048, 'x')));
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("c/d/x.mp3")));
    EXPECT_TRUE(stored_becomes(p("c/d/x.mp3"), "1"));

    // The first share still reports its changes through the same watches.
    EXPECT_EQ(watch_descriptors(p("a/")), first);
    ASSERT_TRUE(pu_testing::write_file(p("a/b/y.mp3"), std::string(2048, 'y')));
    ASSERT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/b/y.mp3")));
    EXPECT_TRUE(stored_becomes(p("a/b/y.mp3"), "1"));
}

// The thread that the detector's event filter runs on, recorded, then the filter it wraps.
struct filter_spy {
    pmedia_detector_event_filter filter = nullptr;
    void *user = nullptr;
    // Written on the detector's thread and polled by the test, hence atomic. Zero stands for no
    // event yet, since no thread that runs the filter has that id.
    std::atomic<long> thread_id{0};
};

pu_bool spy_filter(pmedia_detector *detector, const pmedia_detector_event *event, void *user) {
    auto *spy = static_cast<filter_spy *>(user);
    // sched_getscheduler() needs the kernel's thread id, which a std::thread id does not give.
    spy->thread_id = syscall(SYS_gettid);
    return spy->filter(detector, event, spy->user);
}

TEST_F(FsSyncAutoRunTest, TheDetectorThreadRunsOnTheBatchPolicy) {
    // Static: it outlives the detector's thread even when an assertion ends the test early.
    static filter_spy spy;
    // The detector's own filter and its user pointer are saved before the spy replaces them. In
    // the opposite order the spy would read back itself and call itself without end.
    spy.filter = a_->detector.event_filter;
    spy.user = a_->detector.event_filter_user;
    ASSERT_NE(spy.filter, nullptr);
    ASSERT_TRUE(pmedia_detector_set_event_filter(&a_->detector, spy_filter, &spy));
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_TRUE(sync_->ops.start(sync_));
    ASSERT_TRUE(pu_testing::write_file(p("a/x.mp3"), std::string(256, 'x')));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (spy.thread_id == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long tid = spy.thread_id;
    ASSERT_NE(tid, 0) << "no event reached the filter";
    // Shows that the filter ran on another thread than the test, so the policy read next is not
    // the test's own.
    EXPECT_NE(tid, syscall(SYS_gettid));
    // Read before stop is called, while the detector's thread still exists and its id is valid.
    EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(tid)), SCHED_BATCH);
    sync_->ops.stop(sync_);
}

class FsSyncAutoArtTest : public FsSyncAutoRunTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(art_media_dir().empty());
        // The flag must be set before the base SetUp runs, because that is where it is read to
        // choose the populators.
        album_art_ = true;
        FsSyncAutoRunTest::SetUp();
    }
};

TEST_F(FsSyncAutoArtTest, ACoverPictureAddedReachesTheTracks) {
    const std::string media = art_media_dir();
    for (const char *name : {"a/one.mp3", "a/two.mp3"}) {
        ASSERT_TRUE(pu_testing::write_file(p(name), pu_testing::read_file(media + "/track.mp3")));
    }
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_TRUE(sync_->ops.start(sync_));
    // The task's last batch is committed when it ends, so the next line can read the database once
    // without polling.
    ASSERT_TRUE(ended(p("a/")));
    ASSERT_EQ(stored(p("a/one.mp3")), "1");
    // With no picture in the folder the tracks carry no cover, so one found later must come from
    // the file added below.
    EXPECT_EQ(didl_of(p("a/one.mp3")).find("albumArtURI"), std::string::npos);

    ASSERT_TRUE(
        pu_testing::write_file(p("a/Folder.jpg"), pu_testing::read_file(media + "/tn.jpg")));
    // Neither track is touched after the first synchronisation, so both stored objects can change
    // only as a result of the new picture.
    for (const char *name : {"a/one.mp3", "a/two.mp3"}) {
        EXPECT_TRUE(didl_gets(p(name), "</upnp:albumArtURI>")) << didl_of(p(name));
    }
}

TEST_F(FsSyncAutoRunTest, StartsAndStopsWhileFilesAreWritten) {
    ASSERT_EQ(share(p("c/")), "ok");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Writes over twenty names in turn, f0 to f19, so most passes change a file that already
        // exists. At 5 ms a pass, the 400 passes take at least two seconds unless done ends them
        // sooner.
        for (int i = 0; i < 400 && !done; ++i) {
            pu_testing::write_file(p("c/d/f" + std::to_string(i % 20) + ".mp3"),
                                   std::string(256, 'w'));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Twenty rounds of 20 ms take 0.4 s plus the time spent in start and stop, so the writer is
    // normally still busy during them. Each run is far shorter than the 300 ms quiet time, so a
    // stop can fall while changes are still being gathered.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(sync_->ops.start(sync_)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sync_->ops.stop(sync_);
        // Checked right after each stop, while files are still arriving, to show that new changes
        // do not switch processing on again.
        EXPECT_FALSE(sync_->ops.should_process_pending(sync_));
    }
    // Set before the join, which would otherwise wait for all 400 writes.
    done = true;
    writer.join();
}

}  // namespace
