// The daemon's scan of a shared folder when it is cut short, in a network namespace of its own:
// a daemon killed (SIGKILL) in the middle of a scan resumes at its restart without redoing what
// it had committed, so every file is listed once and the objects made before the kill keep
// their ids; a scan whose database (conf/var on a small tmpfs) runs out of space waits, says so
// in X_SyncStatus, and completes once space returns; a start on a full disk keeps every
// database.
#include <ctype.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

constexpr int kFolders = 30;
constexpr int kFilesPerFolder = 300;
constexpr int kFiles = kFolders * kFilesPerFolder;

answer cds(const netns &ns, const std::string &action, const std::string &arguments) {
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments);
}

// A tree of kFolders folders of kFilesPerFolder short MP3 files (copies, not links) under root.
bool make_tree(const std::string &root, int folders = kFolders,
               int files_per_folder = kFilesPerFolder) {
    const std::string one = root + "/.seed.mp3";
    int status = -1;
    pu_testing::run_command("mkdir -p " + shell_quote(root) +
                                " && ffmpeg -loglevel error -f lavfi -i sine=frequency=440:"
                                "duration=0.2 -c:a libmp3lame -y " +
                                shell_quote(one) + " && cd " + shell_quote(root) +
                                " && for d in $(seq 1 " + std::to_string(folders) +
                                "); do mkdir d$d && for f in $(seq 1 " +
                                std::to_string(files_per_folder) +
                                "); do cp .seed.mp3 d$d/t$f.mp3 || exit 1; done; done && rm "
                                ".seed.mp3",
                            &status);
    return status == 0;
}

// The items of the share in the database: object id by file path, every path counted (a path
// listed twice shows as a count of 2). Read with the sqlite3 tool, as the daemon's peer.
std::map<std::string, std::string> items_in(const conf_copy &conf, const std::string &share,
                                            std::map<std::string, int> *counts) {
    const std::string out = conf.file("items.txt");
    int status = -1;
    pu_testing::run_command(
        "sqlite3 -separator '|' " + shell_quote(conf.file("var/dms_lite.db")) +
            " \"SELECT c.object_id, o.pemra_file FROM original_cache o JOIN object_cache c ON "
            "c.oid = o.oid WHERE c.rid = c.oid AND o.pemra_file GLOB '" +
            share + "*.mp3'\" > " + shell_quote(out),
        &status);
    std::map<std::string, std::string> ids;
    if (status != 0) return ids;
    std::istringstream lines(pu_testing::read_file(out));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string path = line.substr(bar + 1);
        ids[path] = line.substr(0, bar);
        if (counts != nullptr) ++(*counts)[path];
    }
    return ids;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(MediaserverdScanRecovery, AKilledScanResumesWithoutRedoingCommittedWork) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    pu_testing::scratch_dir media;
    const std::string share = media.file("library") + "/";
    ASSERT_TRUE(make_tree(media.file("library")));
    ASSERT_TRUE(conf.share_nothing());

    std::map<std::string, std::string> before;
    {
        netns_process daemon(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
        ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>").status, 200);
        // Killed once a part of the tree is committed.
        for (int i = 0; i < 50 * wait_tries() && before.size() < kFiles / 10; ++i) {
            before = items_in(conf, share, nullptr);
            if (before.size() < kFiles / 10) usleep(20 * 1000);
        }
        ASSERT_EQ(kill(-daemon.pid(), SIGKILL), 0);
        daemon.wait(10000);
        before = items_in(conf, share, nullptr);
        ASSERT_GE(before.size(), static_cast<size_t>(kFiles / 10)) << daemon.output();
        ASSERT_LT(before.size(), static_cast<size_t>(kFiles))
            << "the scan ended before the kill; the tree is too small for this machine";
    }

    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    std::map<std::string, int> counts;
    std::map<std::string, std::string> after;
    for (int i = 0; i < 50 * wait_tries(); ++i) {
        if (count_of(daemon.output(), "synced [") > 0) break;
        usleep(100 * 1000);
    }
    after = items_in(conf, share, &counts);
    EXPECT_EQ(after.size(), static_cast<size_t>(kFiles)) << daemon.output();
    for (const auto &[path, n] : counts) EXPECT_EQ(n, 1) << path;
    // What was committed before the kill stays as it was: the same object for the same file.
    int changed = 0;
    for (const auto &[path, id] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second != id) ++changed;
    }
    EXPECT_EQ(changed, 0) << "of " << before.size() << " objects made before the kill";
    // The restart's own count of created objects (its progress lines, every hundredth) stays
    // within what the kill left to do: the files not yet listed and the folders.
    const std::string progress = daemon.output();
    int created = 0;
    for (size_t at = progress.find(" objects created. ["); at != std::string::npos;
         at = progress.find(" objects created. [", at + 1)) {
        size_t start = at;
        while (start > 0 && isdigit(static_cast<unsigned char>(progress[start - 1]))) --start;
        created = std::max(created, atoi(progress.substr(start, at - start).c_str()));
    }
    EXPECT_GT(created, 0) << progress;
    EXPECT_LE(created, kFiles - static_cast<int>(before.size()) + kFolders + 1);
    // One pass: the restart does not walk the share a second time.
    usleep(2000 * 1000);
    const std::string log = daemon.output();
    EXPECT_EQ(count_of(log, "start sync (path:" + share + ")"), 1) << log;
    EXPECT_EQ(daemon.stop(), 0);
}

// The text of one element of a SOAP answer, or "".
std::string element(const std::string &body, const std::string &name) {
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = body.find("</" + name + ">", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

// conf/var on a tmpfs of its own, in a mount namespace of this test process (its children, the
// daemon among them, share it); gone with the process.
class small_var {
public:
    explicit small_var(const conf_copy &conf) : var_(conf.file("var")) {
        if (geteuid() != 0) {
            why_ = "needs root for a mount namespace with a small tmpfs";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = "mount namespaces are not available";
            return;
        }
        int status = -1;
        const auto q = shell_quote;
        pu_testing::run_command("mv " + q(var_) + " " + q(var_ + ".orig") + " && mkdir " + q(var_) +
                                    " && mount -t tmpfs -o size=48m tmpfs " + q(var_) +
                                    " && cp -a " + q(var_ + ".orig") + "/. " + q(var_),
                                &status);
        if (status != 0) why_ = "cannot mount a tmpfs on " + var_;
    }
    ~small_var() {
        unlink(fill().c_str());
        umount2(var_.c_str(), MNT_DETACH);
    }
    const std::string &unavailable() const { return why_; }
    std::string fill() const { return var_ + "/fill"; }
    // Fills the file system, then gives back keep bytes (0: stays full).
    bool fill_leaving(long keep) const {
        unlink(fill().c_str());
        int status = -1;
        pu_testing::run_command(
            "dd if=/dev/zero of=" + shell_quote(fill()) + " bs=64k 2>/dev/null; sync; " +
                (keep > 0 ? "truncate -s -" + std::to_string(keep) + " " + shell_quote(fill())
                          : std::string("true")),
            &status);
        return status == 0;
    }
    void free_space() const { unlink(fill().c_str()); }
    // Files of var whose name says they were put aside.
    std::string put_aside() const {
        return pu_testing::run_command("ls -a " + shell_quote(var_) +
                                       " | grep -e damaged -e aside");
    }

private:
    std::string var_;
    std::string why_;
};

// The files of conf/var without the companions that SQLite makes and removes by itself.
std::string database_files(const conf_copy &conf) {
    return pu_testing::run_command("ls " + shell_quote(conf.file("var")) +
                                   " | grep -v -e '-shm$' -e '-wal$' -e '-journal$'");
}

TEST(MediaserverdScanRecovery, AScanWaitsForSpaceForItsDatabaseAndCompletesWhenItReturns) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    small_var var(conf);
    if (!var.unavailable().empty()) GTEST_SKIP() << var.unavailable();
    pu_testing::scratch_dir media;
    const std::string share = media.file("library") + "/";
    constexpr int folders = 4, per_folder = 250;
    ASSERT_TRUE(make_tree(media.file("library"), folders, per_folder));

    {
        netns_process daemon(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
        // Room for a part of the tree above the database's reserve of one megabyte.
        ASSERT_TRUE(var.fill_leaving(1400 * 1024));
        ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>").status, 200);
        answer status;
        for (int i = 0; i < 50 * wait_tries(); ++i) {
            status = cds(ns, "X_SyncStatus", "");
            if (element(status.body, "Status") == "ERROR") break;
            usleep(100 * 1000);
        }
        EXPECT_EQ(element(status.body, "Status"), "ERROR") << status.body << daemon.output();
        EXPECT_EQ(element(status.body, "Path"), share) << status.body;
        const std::string waiting = daemon.output();
        EXPECT_NE(waiting.find("the scan of " + share), std::string::npos) << waiting;
        EXPECT_NE(waiting.find("insufficient hard disk space"), std::string::npos) << waiting;
        EXPECT_LT(items_in(conf, share, nullptr).size(), static_cast<size_t>(folders * per_folder));

        var.free_space();
        // Between the failed run and its repetition the status may read STOPPED for a moment:
        // the scan has completed when it says so with every file listed.
        for (int i = 0; i < 50 * wait_tries(); ++i) {
            status = cds(ns, "X_SyncStatus", "");
            if (element(status.body, "Status") == "STOPPED" &&
                items_in(conf, share, nullptr).size() ==
                    static_cast<size_t>(folders * per_folder)) {
                break;
            }
            usleep(100 * 1000);
        }
        EXPECT_EQ(element(status.body, "Status"), "STOPPED") << status.body << daemon.output();
        std::map<std::string, int> counts;
        EXPECT_EQ(items_in(conf, share, &counts).size(), static_cast<size_t>(folders * per_folder))
            << daemon.output();
        for (const auto &[path, n] : counts) EXPECT_EQ(n, 1) << path;
        EXPECT_EQ(daemon.stop(), 0);
    }

    // A start on a full disk moves no database aside, and what was listed is still there.
    const std::string before = database_files(conf);
    ASSERT_TRUE(var.fill_leaving(0));
    {
        netns_process daemon(ns, command(conf));
        for (int i = 0; i < 30 && daemon.wait(100) < 0; ++i) {
            if (request(ns, url("127.0.0.1", kServerPort, "/dms/desc.xml")).status == 200) break;
        }
        daemon.stop();
        EXPECT_EQ(var.put_aside(), "") << daemon.output();
    }
    var.free_space();
    EXPECT_EQ(database_files(conf), before);
    EXPECT_EQ(items_in(conf, share, nullptr).size(), static_cast<size_t>(folders * per_folder));
}

}  // namespace
