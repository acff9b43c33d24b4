// Process and path utilities: a program run through both pipes, a program that cannot run, the
// time limit that kills a child that never ends, the wait status that tells success from
// failure and a kill, and the title and folder-path tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/pu_test_support.h"
#include "transport/pmsd_util.h"
#include "util/pu_time.h"

namespace {

char **environment() {
    return environ;
}

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(PmsdUtilSpawn, PipesCarryInputAndOutputInTheWorkingFolder) {
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("name.txt"), "from-the-folder\n"));
    const char *argv[] = {"/bin/sh", "-c", "cat name.txt; tr a-z A-Z", nullptr};
    pid_t pid = -1;
    int out = -1, in = -1;
    ASSERT_TRUE(pmsd_util_spawn(&pid, &out, &in, "/bin/sh", const_cast<char *const *>(argv),
                                environment(), dir.path().c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    const std::string text = "hello child\n";
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(in);
    EXPECT_EQ(read_all(out), "from-the-folder\nHELLO CHILD\n");
    close(out);
    EXPECT_TRUE(pmsd_util_wait(pid));
}

TEST(PmsdUtilSpawn, ClosedEndsAndFailuresInTheChild) {
    // Both ends closed at once: the child sees the end of its input and its output goes nowhere.
    const char *argv[] = {"/bin/cat", nullptr};
    pid_t pid = -1;
    ASSERT_TRUE(pmsd_util_spawn(&pid, nullptr, nullptr, "/bin/cat", const_cast<char *const *>(argv),
                                environment(), nullptr));
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));

    // A program that does not exist and a folder that does not exist end the child with 1.
    const char *missing[] = {"/nonexistent/program", nullptr};
    for (const char *folder : {static_cast<const char *>(nullptr), "/nonexistent/folder"}) {
        const char *program = folder ? "/bin/cat" : missing[0];
        int out = -1;
        ASSERT_TRUE(pmsd_util_spawn(&pid, &out, nullptr, program,
                                    const_cast<char *const *>(folder ? argv : missing),
                                    environment(), folder));
        EXPECT_EQ(read_all(out), "");
        close(out);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << program;
    }
}

TEST(PmsdUtilSpawn, ChildrenDoNotInheritEachOthersPipes) {
    // The first child reads until its input ends; a second child started meanwhile must not
    // hold the first one's input open, or closing it would never end the first child.
    const char *argv[] = {"/bin/cat", nullptr};
    const char *sleeper[] = {"/bin/sleep", "5", nullptr};
    pid_t first = -1, second = -1;
    int out = -1, in = -1;
    ASSERT_TRUE(pmsd_util_spawn(&first, &out, &in, "/bin/cat", const_cast<char *const *>(argv),
                                environment(), nullptr));
    ASSERT_TRUE(pmsd_util_spawn(&second, nullptr, nullptr, "/bin/sleep",
                                const_cast<char *const *>(sleeper), environment(), nullptr));
    close(in);
    EXPECT_EQ(read_all(out), "");
    close(out);
    EXPECT_TRUE(pmsd_util_wait_or_kill(first, 3000));
    kill(second, SIGKILL);
    EXPECT_TRUE(pmsd_util_wait(second));
}

TEST(PmsdUtilWait, EndedChildIsReapedAndEndlessChildIsKilled) {
    const char *quick[] = {"/bin/true", nullptr};
    pid_t pid = -1;
    ASSERT_TRUE(pmsd_util_spawn(&pid, nullptr, nullptr, "/bin/true",
                                const_cast<char *const *>(quick), environment(), nullptr));
    EXPECT_TRUE(pmsd_util_wait_or_kill(pid, 10000));
    EXPECT_FALSE(pmsd_util_wait(pid));  // already reaped

    const char *endless[] = {"/bin/sleep", "30", nullptr};
    ASSERT_TRUE(pmsd_util_spawn(&pid, nullptr, nullptr, "/bin/sleep",
                                const_cast<char *const *>(endless), environment(), nullptr));
    uint64_t start = 0, end = 0;
    pu_time_monotonic_msec(&start);
    EXPECT_TRUE(pmsd_util_wait_or_kill(pid, 200));
    pu_time_monotonic_msec(&end);
    EXPECT_LT(end - start, 10000u);  // killed, not waited out
    EXPECT_EQ(kill(pid, 0), -1);     // gone
}

TEST(PmsdUtilWait, StatusTellsSuccessFromFailureAndKill) {
    const struct {
        const char *script;
        uint32_t timeout_ms;
        bool exited;
        int code;  // exit status, or the signal
    } cases[] = {
        {"exit 0", 10000, true, 0},
        {"exit 3", 10000, true, 3},
        {"kill -TERM $$", 10000, false, SIGTERM},
        {"exec sleep 30", 200, false, SIGKILL},
    };
    for (const auto &c : cases) {
        const char *argv[] = {"/bin/sh", "-c", c.script, nullptr};
        pid_t pid = -1;
        ASSERT_TRUE(pmsd_util_spawn(&pid, nullptr, nullptr, "/bin/sh",
                                    const_cast<char *const *>(argv), environment(), nullptr));
        int status = -1;
        ASSERT_TRUE(pmsd_util_wait_or_kill_status(pid, c.timeout_ms, &status)) << c.script;
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.script;
            EXPECT_EQ(WEXITSTATUS(status), c.code) << c.script;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
            EXPECT_EQ(WTERMSIG(status), c.code) << c.script;
        }
    }
}

TEST(PmsdUtilPath, TitlesAndFolderPaths) {
    struct row {
        const char *path;
        bool is_dir;
        const char *title;  // nullptr: no title
    } rows[] = {
        {"/media/music/song.mp3", false, "song"},
        {"/media/music/archive.tar.gz", false, "archive.tar"},
        {"/media/music/README", false, "README"},
        {"/media/ver2.0/README", false, nullptr},
        {"README.txt", false, nullptr},
        {"/media/music/.hidden", false, ""},
        {"/media/music/", true, "music"},
        {"/a/b/", true, "b"},
        {"/a/b", true, "b"},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const auto &r : rows) {
        const bool ok = pmsd_util_get_title_from_path(r.path, &out, r.is_dir);
        if (r.title == nullptr) {
            EXPECT_FALSE(ok) << r.path;
        } else {
            ASSERT_TRUE(ok) << r.path;
            EXPECT_STREQ(pu_uchar_array_str(&out), r.title) << r.path;
        }
    }
    for (const char *p : {"/media/music", "/media/music/"}) {
        ASSERT_TRUE(pmsd_util_make_dir_path(p, &out));
        EXPECT_STREQ(pu_uchar_array_str(&out), "/media/music/") << p;
    }
    pu_array_free(&out);
}

}  // namespace
