// The change detector on a scratch tree with real file operations: roots that nest, one report
// about 2 s after a burst, entries listed up to five, new folders watched at once, rewritten
// files, batches of only closed-after-writing files dropped, roots deleted and re-created,
// symbolic links left alone, filters, a queue overflow reported as a full rescan, a steady
// writer that delays neither root changes nor other roots' reports, lists that outlive a root
// removed during a handler, and stops. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/pmedia_detector.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Copies the entries into strings of their own, so the result stays valid when the detector's list
// is changed or freed.
std::vector<std::string> strings(const pu_str_array *a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a->list); ++i)
        out.push_back(pu_str_array_get_pos(a, i));
    return out;
}

// One call of the event handler, copied out of the detector's lists. The time is taken as the
// handler is entered, before a test's own hook can delay it.
struct seen_report {
    std::string root;
    std::vector<std::string> sub_roots;
    std::vector<std::string> evented;
    clock_type::time_point at;
};

// Runs one detector on a scratch folder and collects its reports. The handler runs beside the
// test: it appends to reports under lock and signals changed, and the tests wait for a number of
// reports through wait_reports. Changes to the tree made before a root is added are not reported,
// so tests build their starting tree first.
class DetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pmedia_detector_init(&d));
        pmedia_detector_set_event_handler(&d, on_event, this, 0);
        // Kept with its closing slash, because the detector gives roots and folders in that form
        // and the tests compare whole strings.
        root = dir.path() + "/share/";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    }
    // Tests may end with the detector still running. Deinit comes before the fixture's members are
    // destroyed, so it has to end the handler calls that use them.
    void TearDown() override { pmedia_detector_deinit(&d); }

    static void on_event(const char *r, const pu_str_array *subs, const pu_str_array *evented,
                         void *user) {
        auto *self = static_cast<DetectorTest *>(user);
        seen_report rep{r, strings(subs), strings(evented), clock_type::now()};
        // Called without the lock, so a hook that blocks does not stop the test from looking at
        // the reports. The report is added after the hook returns, so a test that sees it knows
        // the hook is done.
        if (self->in_handler) self->in_handler(rep, subs, evented);
        std::lock_guard<std::mutex> g(self->lock);
        self->reports.push_back(rep);
        self->changed.notify_all();
    }

    // Waits at most msec for the count of reports to reach n; returns the reports.
    std::vector<seen_report> wait_reports(size_t n, int msec) {
        std::unique_lock<std::mutex> g(lock);
        // The condition covers a report that arrived before the wait began, and false wake-ups. At
        // the timeout the reports so far are returned, so asking for one more than expected proves
        // that nothing else came within msec.
        changed.wait_for(g, std::chrono::milliseconds(msec), [&] { return reports.size() >= n; });
        return reports;
    }
    size_t report_count() {
        std::lock_guard<std::mutex> g(lock);
        return reports.size();
    }
    // Later waits count from zero again. Call it once the last burst has been reported, or a late
    // report is taken for the next one.
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        reports.clear();
    }
    void start(uint32_t quiet) {
        // The quiet time, in milliseconds without new events before a batch is reported, is set
        // before the watch starts.
        pmedia_detector_set_quiet_msec(&d, quiet);
        ASSERT_TRUE(pmedia_detector_start(&d, 0));
    }
    // Under the detector's lock: its watch thread changes the targets when roots come back.
    bool watched(const std::string &path) {
        pu_mutex_lock(&d.mutex);
        bool found = false;
        for (uint32_t k = 0; !found && k < pu_array_count(&d.targets); ++k) {
            auto *t = static_cast<pmedia_detector_target *>(pu_ptr_array_get_pos(&d.targets, k));
            // The search returns the entry count when nothing matches. Folders are stored with a
            // closing slash, so a path asked for without it would look unwatched.
            found = pu_str_array_find(&t->dirs, path.c_str()) != pu_array_count(&t->dirs.list);
        }
        pu_mutex_unlock(&d.mutex);
        return found;
    }

    pu_testing::scratch_dir dir;
    std::string root;
    pmedia_detector d;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<seen_report> reports;
    // Optional hook that gets the copied report and the detector's own lists, so a test can read
    // those lists late. The handler reads it without a lock: set it before start.
    std::function<void(const seen_report &, const pu_str_array *, const pu_str_array *)> in_handler;
};

// Works without starting the detector: adding a root walks its folders and sets the watches at
// once, and removing it takes them away.
TEST_F(DetectorTest, RootsNestReplaceAndList) {
    std::string data = dir.path() + "/data";
    ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    ASSERT_EQ(0, mkdir((data + "/music").c_str(), 0755));
    EXPECT_FALSE(pmedia_detector_add_target_dir(&d, ""));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, (data + "/music").c_str()));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, data.c_str()));          // replaces data/music
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, (data + "/").c_str()));  // already there
    // A folder inside an existing root is refused, while adding the same root twice above succeeds
    // without a second entry.
    EXPECT_FALSE(pmedia_detector_add_target_dir(&d, (data + "/music").c_str()));
    pu_str_array roots;
    pu_str_array_init(&roots);
    // The old entry shows that get_target_dirs replaces the list's contents instead of adding to
    // them.
    ASSERT_TRUE(pu_str_array_cato(&roots, "stale"));
    ASSERT_TRUE(pmedia_detector_get_target_dirs(&d, &roots));
    // The replaced root is gone and data stands behind root, in the order of adding and with a
    // closing slash it was not given.
    EXPECT_EQ((std::vector<std::string>{root, data + "/"}), strings(&roots));
    EXPECT_TRUE(watched(data + "/music/"));
    // Removal accepts the path without its slash, and the watches on the folders below go too.
    EXPECT_TRUE(pmedia_detector_remove_target_dir(&d, data.c_str()));
    EXPECT_FALSE(watched(data + "/music/"));
    // Removing a folder that is no root counts as success.
    EXPECT_TRUE(pmedia_detector_remove_target_dir(&d, "/not/a/root"));
    ASSERT_TRUE(pmedia_detector_get_target_dirs(&d, &roots));
    EXPECT_EQ(std::vector<std::string>{root}, strings(&roots));
    pu_str_array_free(&roots);
}

TEST_F(DetectorTest, OneFileGivesOneReportAboutTwoSecondsLater) {
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(PMEDIA_DETECTOR_QUIET_MSEC);
    // Taken before the write, so the measured time can come out slightly longer than the real one
    // but not shorter.
    auto written = clock_type::now();
    ASSERT_TRUE(pu_testing::write_file(root + "a.mp3", "data"));
    // Waits longer than the 6 s allowed below, so a late report fails on its time and not as a
    // missing one.
    auto got = wait_reports(1, 8000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(root, got[0].root);
    EXPECT_EQ(std::vector<std::string>{root}, got[0].sub_roots);
    EXPECT_EQ(std::vector<std::string>{root + "a.mp3"}, got[0].evented);
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(got[0].at - written);
    // 100 ms below the nominal 2 s leave room for timer rounding; the wide upper bound is for slow
    // machines.
    EXPECT_GE(after.count(), 1900);
    EXPECT_LT(after.count(), 6000);
    // Nothing more follows the one burst.
    EXPECT_EQ(1u, wait_reports(2, 1500).size());
}

// Short batches; each test watches its root once its tree is made.
using QuickDetectorTest = DetectorTest;

TEST_F(QuickDetectorTest, SixFilesNameOnlyTheFolder) {
    // Made before the root is added, so that creating it is not part of the first batch.
    ASSERT_EQ(0, mkdir((root + "sub").c_str(), 0755));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(300);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pu_testing::write_file(root + "sub/f" + std::to_string(i), "x"));
    auto got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<std::string>{root + "sub/"}, got[0].sub_roots);
    // Six is one over the limit of five: the list of files is dropped as a whole, not cut to five,
    // and the folder stands for them.
    EXPECT_TRUE(got[0].evented.empty());
    clear();
    // Five are still listed, in the order they changed.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pu_testing::write_file(root + "g" + std::to_string(i), "x"));
    got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(5u, got[0].evented.size());
    // With exactly five the files are named, and the first and last show that the order is kept.
    EXPECT_EQ(root + "g0", got[0].evented[0]);
    EXPECT_EQ(root + "g4", got[0].evented[4]);
}

TEST_F(QuickDetectorTest, NewFolderIsWatchedAtOnce) {
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(300);
    ASSERT_EQ(0, mkdir((root + "new").c_str(), 0755));
    auto got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    // Creating a folder counts as a change of its parent, so the root is named, and the folder is
    // not listed as a changed file.
    EXPECT_EQ(std::vector<std::string>{root}, got[0].sub_roots);
    EXPECT_TRUE(got[0].evented.empty());
    // The watch is in place by the time of the report, so a file put into the new folder now is
    // seen without adding a root.
    EXPECT_TRUE(watched(root + "new/"));
    clear();
    ASSERT_TRUE(pu_testing::write_file(root + "new/a.jpg", "x"));
    got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<std::string>{root + "new/"}, got[0].sub_roots);
    EXPECT_EQ(std::vector<std::string>{root + "new/a.jpg"}, got[0].evented);
    // A folder moved away is no longer watched under its old name.
    clear();
    // An inotify watch belongs to the folder itself and not to its path. Unless it is removed, the
    // write in outside below would still be reported under the old name.
    ASSERT_EQ(0, rename((root + "new").c_str(), (dir.path() + "/outside").c_str()));
    ASSERT_EQ(1u, wait_reports(1, 5000).size());
    EXPECT_FALSE(watched(root + "new/"));
    clear();
    ASSERT_TRUE(pu_testing::write_file(dir.path() + "/outside/b.jpg", "x"));
    EXPECT_EQ(0u, wait_reports(1, 1500).size());
}

TEST_F(QuickDetectorTest, RewritesAreReportedButBareClosesAreNot) {
    std::string file = root + "song.flac";
    // Written before the root is added, so its creation gives no event.
    ASSERT_TRUE(pu_testing::write_file(file, "old"));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(300);
    // Opened for writing and closed without a write: only IN_CLOSE_WRITE.
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    // 1800 ms is six times the quiet time, enough for a wrongly kept batch to show up.
    EXPECT_EQ(0u, wait_reports(1, 1800).size());
    // The second open writes three bytes, so a modification comes before the close and the batch
    // counts. Without O_TRUNC the write is the one change.
    fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "new", 3));
    close(fd);
    auto got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<std::string>{file}, got[0].evented);
}

TEST_F(QuickDetectorTest, RootDeletedAndRecreated) {
    ASSERT_EQ(0, mkdir((root + "sub").c_str(), 0755));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(300);
    // The path goes through a shell, hence the quoting.
    ASSERT_EQ(0, system(("rm -rf " + pu_testing::shell_quote(root)).c_str()));
    auto got = wait_reports(1, 5000);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(root, got[0].root);
    // Deleting sub and then the root brings several events, which have to end in a single report.
    EXPECT_EQ(1u, wait_reports(2, 1500).size());  // once
    EXPECT_FALSE(watched(root));
    clear();
    // The root is not added again: the detector has to notice by itself that the folder is back,
    // watch it and report it.
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(root, got[0].root);
    EXPECT_TRUE(watched(root));
    clear();
    // Shows that the renewed watch delivers events and is not just listed.
    ASSERT_TRUE(pu_testing::write_file(root + "back.mp3", "x"));
    got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<std::string>{root + "back.mp3"}, got[0].evented);
}

TEST_F(QuickDetectorTest, SymbolicLinksAreNeitherWatchedNorWalked) {
    std::string outside = dir.path() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "link").c_str()));
    // A link back to the root: a walk that followed it would go round in circles.
    ASSERT_EQ(0, symlink(root.c_str(), (root + "loop").c_str()));
    ASSERT_EQ(0, mkdir((root + "real").c_str(), 0755));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    EXPECT_TRUE(watched(root + "real/"));
    EXPECT_FALSE(watched(root + "link/"));
    EXPECT_FALSE(watched(root + "loop/"));
    start(300);
    // Written through the real folder. Had the link been followed, the watch on its target would
    // report this.
    ASSERT_TRUE(pu_testing::write_file(outside + "/x.jpg", "x"));
    EXPECT_EQ(0u, wait_reports(1, 1500).size());
    // A link made later is not followed either.
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "later").c_str()));
    // The new link itself is a change in the root and is reported; the folder behind it stays
    // unwatched.
    ASSERT_EQ(1u, wait_reports(1, 5000).size());
    EXPECT_FALSE(watched(root + "later/"));
}

TEST_F(QuickDetectorTest, FiltersDropFoldersAndEvents) {
    ASSERT_EQ(0, mkdir((root + "skip").c_str(), 0755));
    // False drops the folder. The pattern ends in a slash, so it relies on folder paths being
    // passed with one.
    auto watch_filter = [](pmedia_detector *, const char *path, void *) -> pu_bool {
        return std::string(path).find("/skip/") == std::string::npos;
    };
    // An event may come without a path, and building a string from null is undefined, so such
    // events are let through first.
    auto event_filter = [](pmedia_detector *, const pmedia_detector_event *e, void *) -> pu_bool {
        return !e->path || std::string(e->path).find(".tmp") == std::string::npos;
    };
    // The watch filter has to be in place before the root is added, since adding walks the tree at
    // once.
    ASSERT_TRUE(pmedia_detector_set_watch_filter(&d, watch_filter, nullptr));
    ASSERT_TRUE(pmedia_detector_set_event_filter(&d, event_filter, nullptr));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    EXPECT_FALSE(watched(root + "skip/"));
    start(300);
    ASSERT_TRUE(pu_testing::write_file(root + "skip/a.mp3", "x"));
    ASSERT_TRUE(pu_testing::write_file(root + "b.tmp", "x"));
    // The two files are silent for different reasons: the folder of a.mp3 has no watch, while
    // b.tmp raises events that the second filter drops.
    EXPECT_EQ(0u, wait_reports(1, 1500).size());
    ASSERT_TRUE(pu_testing::write_file(root + "c.mp3", "x"));
    auto got = wait_reports(1, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<std::string>{root + "c.mp3"}, got[0].evented);
}

TEST_F(QuickDetectorTest, QueueOverflowAsksForAFullRescan) {
    std::string sub = root + "sub/";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    // The usual kernel default, used when the limit cannot be read.
    int limit = 16384;
    FILE *f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    if (f) {
        if (fscanf(f, "%d", &limit) != 1) limit = 16384;
        fclose(f);
    }
    // The loop below writes as many times as the queue has places, so a very large limit would
    // take too long.
    if (limit > 200000) GTEST_SKIP() << "the inotify queue holds " << limit << " events";
    // Alternating files, so that the kernel merges no two events, while nobody reads.
    int a = open((sub + "a").c_str(), O_WRONLY | O_CREAT, 0644);
    int b = open((sub + "b").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Two events a round: a limit of 16384 gives 8292 rounds and 16584 writes, 200 more than fit.
    // The root is already watched but the detector has not started, so nothing empties the queue.
    for (int i = 0; i < limit / 2 + 100; ++i) {
        ASSERT_EQ(1, write(a, "x", 1));
        ASSERT_EQ(1, write(b, "x", 1));
    }
    close(a);
    close(b);
    start(300);
    auto got = wait_reports(1, 10000);
    ASSERT_EQ(1u, got.size());
    // Events were lost, so the root is named and not sub, where the writes took place; a list of
    // files would be incomplete and is left out.
    EXPECT_EQ(std::vector<std::string>{root}, got[0].sub_roots);
    EXPECT_TRUE(got[0].evented.empty());
}

TEST_F(QuickDetectorTest, SteadyWriterDelaysNeitherRootChangesNorOtherRoots) {
    std::string other = dir.path() + "/other/";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, other.c_str()));
    start(300);
    std::atomic<bool> writing{true};
    // Writes every 20 ms, far below the quiet time of 300 ms, so this root does not fall quiet
    // while the thread runs.
    std::thread writer([&] {
        int fd = open((root + "growing.ts").c_str(), O_WRONLY | O_CREAT, 0644);
        // Longer than the pauses and waits below together, 0.5 + 1 + 5 s, yet it ends the thread
        // by itself.
        auto end = clock_type::now() + std::chrono::seconds(8);
        while (writing && clock_type::now() < end) {
            if (write(fd, "0123456789", 10) != 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fd);
    });
    // Lets the writer get going, so that the root changes below are timed against a busy detector.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Root changes get the lock while the writer keeps events coming.
    std::string third = dir.path() + "/third";
    ASSERT_EQ(0, mkdir(third.c_str(), 0755));
    auto before = clock_type::now();
    // Both calls need the detector's lock. If the watch thread kept it while events come in, they
    // would take as long as the writer runs.
    EXPECT_TRUE(pmedia_detector_add_target_dir(&d, third.c_str()));
    EXPECT_TRUE(pmedia_detector_remove_target_dir(&d, third.c_str()));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - before);
    EXPECT_LT(took.count(), 1000);
    // The other root is reported while the writer still writes.
    ASSERT_TRUE(pu_testing::write_file(other + "done.mp3", "x"));
    auto got = wait_reports(1, 5000);
    bool still_writing = writing.load();
    writing = false;
    writer.join();
    ASSERT_GE(got.size(), 1u);
    // The quiet time runs for each root separately: the other root is reported first although the
    // writer began earlier.
    EXPECT_EQ(other, got[0].root);
    EXPECT_TRUE(still_writing);
    // Once the writer stops, its root is reported as well.
    got = wait_reports(2, 5000);
    ASSERT_GE(got.size(), 2u);
    // The last report is checked because the number before it may vary.
    EXPECT_EQ(root, got.back().root);
}

TEST_F(QuickDetectorTest, ListsOutliveARootRemovedDuringTheHandler) {
    std::atomic<bool> entered{false};
    std::atomic<bool> removed{false};
    std::vector<std::string> read_late;
    // Stays in the handler until the root has been removed, then reads the detector's own lists
    // and not the copy. If they were freed with the root, this would read dead memory.
    in_handler = [&](const seen_report &, const pu_str_array *subs, const pu_str_array *evented) {
        entered = true;
        // At most 300 * 10 ms = 3 s, so a removal that waited for the handler could not hang the
        // test.
        for (int i = 0; i < 300 && !removed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        read_late = strings(subs);
        for (const auto &e : strings(evented)) read_late.push_back(e);
    };
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    start(300);
    ASSERT_TRUE(pu_testing::write_file(root + "a.mp3", "x"));
    // Waits up to 5 s for the handler to be entered, so the removal falls in the middle of it.
    for (int i = 0; i < 500 && !entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(entered);
    ASSERT_TRUE(pmedia_detector_remove_target_dir(&d, root.c_str()));
    removed = true;
    // The report is added after the hook ends, and the fixture's lock orders the two threads, so
    // read_late is complete when it is read below.
    ASSERT_EQ(1u, wait_reports(1, 5000).size());
    EXPECT_EQ((std::vector<std::string>{root, root + "a.mp3"}), read_late);
}

TEST_F(DetectorTest, StartAndStop) {
    // Has to exist before the first call, since the messages of that call are checked.
    pu_testing::log_capture log;
    EXPECT_FALSE(pmedia_detector_stop(&d));
    EXPECT_TRUE(log.contains("D: pmedia_detector: !!! pmedia_detector_stop"));
    ASSERT_TRUE(pmedia_detector_add_target_dir(&d, root.c_str()));
    ASSERT_TRUE(pmedia_detector_start(&d, 0));
    // A second start is refused, and the running watch is not disturbed: the stop in the first
    // round still succeeds.
    EXPECT_FALSE(pmedia_detector_start(&d, 0));
    for (int round = 0; round < 3; ++round) {
        // Stopped while waiting and while events are being read.
        if (round == 1) {
            ASSERT_TRUE(pu_testing::write_file(root + "x", "x"));
        }
        // The rounds stop an idle detector, one with a fresh change, and one started just 50 ms
        // before.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 2 ? 50 : 300));
        auto before = clock_type::now();
        ASSERT_TRUE(pmedia_detector_stop(&d));
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - before);
        // Stop has to wake the watch thread, not wait for its timeout or for a pending batch to be
        // reported.
        EXPECT_LT(took.count(), 200);
        // The same detector starts again after each stop, and the next round's stop depends on it.
        ASSERT_TRUE(pmedia_detector_start(&d, 0));
    }
    EXPECT_TRUE(pmedia_detector_stop(&d));
    // Calls that succeed are logged with ---, refused ones with !!! as above.
    EXPECT_TRUE(log.contains("D: pmedia_detector: --- pmedia_detector_stop"));
    EXPECT_TRUE(log.contains("D: pmedia_detector: --- pmedia_detector_start"));
}

}  // namespace
