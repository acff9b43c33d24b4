// The daemon's scan of a shared folder when it is cut short, in a network namespace of its own:
// a daemon killed (SIGKILL) in the middle of a scan resumes at its restart without redoing what
// it had committed, so every file is listed once and the objects made before the kill keep
// their ids.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
bool make_tree(const std::string &root) {
    const std::string one = root + "/.seed.mp3";
    int status = -1;
    pu_testing::run_command("mkdir -p " + shell_quote(root) +
                                " && ffmpeg -loglevel error -f lavfi -i sine=frequency=440:"
                                "duration=0.2 -c:a libmp3lame -y " +
                                shell_quote(one) + " && cd " + shell_quote(root) +
                                " && for d in $(seq 1 " + std::to_string(kFolders) +
                                "); do mkdir d$d && for f in $(seq 1 " +
                                std::to_string(kFilesPerFolder) +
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

}  // namespace
