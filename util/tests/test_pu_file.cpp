// Files and directories: names, settings-file first lines, opening modes, reading and writing,
// copying and renaming (also across file systems), and directory listings.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "testing/pu_test_support.h"
#include "util/pu_file.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

using pu_testing::read_file;
using pu_testing::scratch_dir;
using pu_testing::write_file;

// A scratch directory on the memory file system, so that moves between it and the work tree
// cross file systems.
class shm_dir {
public:
    // mkdtemp fills in the X characters in place, so it needs a writable string. If it fails,
    // path_ stays empty: the destructor then removes nothing, and tests have to check path()
    // before they use file().
    shm_dir() {
        std::string tmpl = "/dev/shm/pu-file-test-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~shm_dir() {
        if (!path_.empty()) pu_testing::run_command("rm -rf '" + path_ + "'");
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A linear congruential generator with a fixed seed: the same size gives the same bytes at every
// call, so a test can compare a file with a freshly made pattern. The arithmetic wraps at 32 bits,
// and the top byte is used because the low bits of such a generator repeat after short cycles.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Keeps the permission, set-id and sticky bits and drops the file type. A missing path gives 0,
// which matches none of the modes expected here. Symbolic links are followed.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Only a dot in the last path component counts, so "dir.d/file" has no suffix, and of several dots
// the last one decides: "a.tar.gz" gives "gz". A leading dot counts as well.
TEST(FileNameTest, SuffixTable) {
    const struct {
        const char *path;
        const char *suffix;
    } cases[] = {
        {"a.tar.gz", "gz"},  {"dir.d/file", ""}, {"file.", ""}, {".hidden", "hidden"},
        {"/x/y.mp3", "mp3"}, {"noext", ""},      {"", ""},      {"dir/.rc", "rc"},
    };
    for (const auto &c : cases) {
        const char *got = pu_file_get_suffix(c.path);
        EXPECT_STREQ(got, c.suffix) << c.path;
        // The result lies inside the given path, at the latest on its closing NUL, so "no suffix"
        // is an empty string and not a null pointer.
        EXPECT_GE(got, c.path);
        EXPECT_LE(got, c.path + strlen(c.path));
    }
}

TEST(FileNameTest, FixedNames) {
    EXPECT_EQ(pu_file_separator(), '/');
    EXPECT_STREQ(pu_file_line_feed(), "\r");
    EXPECT_STREQ(pu_file_get_invalid_file_name_chars(), "/");
    EXPECT_TRUE(pu_file_is_absolute_path("/etc"));
    EXPECT_FALSE(pu_file_is_absolute_path("etc/x"));
    EXPECT_FALSE(pu_file_is_absolute_path(""));
    EXPECT_EQ(pu_file_stdin(), 0);
    EXPECT_EQ(pu_file_stdout(), 1);
    EXPECT_EQ(pu_file_stderr(), 2);
}

TEST(FirstLineTest, SettingsFileCases) {
    scratch_dir dir;
    // The size counts the closing NUL: 20 characters fail in 20 bytes and fit in 21, while 19
    // characters and a line end fit in 20. Only the first line has to fit, so "ab" is read into 3
    // bytes although the file is longer.
    const struct {
        std::string content;
        size_t size;
        bool ok;
        std::string line;
    } cases[] = {
        {"abc\r\ndef", 16, true, "abc"},
        {"abc\ndef", 16, true, "abc"},
        {"abc\rdef", 16, true, "abc"},
        {"", 16, true, ""},
        {"\nrest", 16, true, ""},
        {std::string(20, 'x'), 20, false, ""},
        {std::string(20, 'x'), 21, true, std::string(20, 'x')},
        {std::string(19, 'x') + "\n", 20, true, std::string(19, 'x')},
        {"value", 3, false, ""},  // a long line in a small buffer
        {"ab\ncdefgh", 3, true, "ab"},
        {"a", 0, false, ""},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string path = dir.file("f" + std::to_string(i++));
        ASSERT_TRUE(write_file(path, c.content));
        std::string buffer(c.size + 8, '#');  // the tail shows writes past the given size
        // The counter has already moved on, so a failure message shows a number one higher than
        // the one in the file's name.
        EXPECT_EQ(pu_file_get_first_line(path.c_str(), buffer.data(), c.size), c.ok) << i;
        // What the buffer holds after a failure is left open. The check of the tail below applies
        // to both outcomes, and with size 0 it covers the whole buffer.
        if (c.ok) {
            EXPECT_EQ(std::string(buffer.c_str()), c.line) << i;
        }
        EXPECT_EQ(buffer.substr(c.size), std::string(8, '#')) << i;
    }
    char buffer[8];
    EXPECT_FALSE(pu_file_get_first_line(dir.file("missing").c_str(), buffer, sizeof buffer));
    EXPECT_FALSE(pu_file_get_first_line(dir.path().c_str(), buffer, sizeof buffer));
}

TEST(FileIoTest, OpenModes) {
    scratch_dir dir;
    const std::string path = dir.file("data");
    // Starts as a plausible descriptor number, to show that a failed open sets it to -1 and does
    // not leave the old value.
    int fd = 7;
    EXPECT_FALSE(pu_file_open_read(&fd, path.c_str()));
    EXPECT_EQ(fd, -1);

    ASSERT_TRUE(pu_file_open_create(&fd, path.c_str()));
    ASSERT_TRUE(pu_file_write_all(fd, "hello world", 11));
    ASSERT_TRUE(pu_file_close(fd));
    EXPECT_FALSE(pu_file_open_create(&fd, path.c_str())) << "create fails on an existing file";
    // errno has to survive until the caller sees it, since it tells an existing file from other
    // reasons for the failure.
    EXPECT_EQ(errno, EEXIST);

    // Write keeps the contents and starts at offset 0.
    ASSERT_TRUE(pu_file_open_write(&fd, path.c_str()));
    ASSERT_TRUE(pu_file_write_all(fd, "J", 1));
    ASSERT_TRUE(pu_file_close(fd));
    EXPECT_EQ(read_file(path), "Jello world");

    ASSERT_TRUE(pu_file_open_readwrite(&fd, path.c_str()));
    char buf[16] = {};
    size_t count = 0;
    ASSERT_TRUE(pu_file_read(fd, buf, 5, &count));
    EXPECT_EQ(std::string(buf, count), "Jello");
    // Reading and writing share one file offset. After 5 bytes read it stands at 5, so the "!"
    // replaces the space of "Jello world".
    ASSERT_TRUE(pu_file_write_all(fd, "!", 1));
    ASSERT_TRUE(pu_file_close(fd));
    EXPECT_EQ(read_file(path), "Jello!world");

    ASSERT_TRUE(pu_file_open_truncate(&fd, path.c_str()));
    ASSERT_TRUE(pu_file_close(fd));
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(pu_file_open_truncate_tmp(&fd, dir.file("tmp").c_str()));
    ASSERT_TRUE(pu_file_close(fd));
    EXPECT_TRUE(pu_file_is_file(dir.file("tmp").c_str()));

    // The mask is fixed so that the expected modes 0644 and 0755 do not depend on the environment
    // the test is started from. It belongs to the whole process and is therefore put back before
    // the checks.
    const mode_t old_mask = umask(022);
    ASSERT_TRUE(pu_file_open_truncate(&fd, dir.file("perm").c_str()));
    pu_file_close(fd);
    ASSERT_TRUE(pu_dir_make(dir.file("sub").c_str()));
    umask(old_mask);
    EXPECT_EQ(mode_of(dir.file("perm")), 0644u);
    EXPECT_EQ(mode_of(dir.file("sub")), 0755u);

    // Closing -1 counts as success, so a descriptor that was never opened can be closed without a
    // test. Another number that is not open is an error.
    EXPECT_TRUE(pu_file_close(-1));
    EXPECT_FALSE(pu_file_close(12345));
}

TEST(FileIoTest, ReadWriteSeekAndStatus) {
    scratch_dir dir;
    const std::string path = dir.file("big");
    // Larger than 65536, so that the positions used below do not fit in 16 bits.
    const std::string data = pattern(70000);
    int fd;
    ASSERT_TRUE(pu_file_open_truncate(&fd, path.c_str()));
    ASSERT_TRUE(pu_file_write_all(fd, data.data(), data.size()));
    EXPECT_TRUE(pu_file_flush(fd));
    uint64_t pos = 0;
    ASSERT_TRUE(pu_file_seek_pos(fd, &pos));
    EXPECT_EQ(pos, data.size());
    pu_file_status st;
    ASSERT_TRUE(pu_file_get_fstatus(fd, &st));
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(st.is_dir, 0);
    pu_file_close(fd);

    ASSERT_TRUE(pu_file_open_read(&fd, path.c_str()));
    ASSERT_TRUE(pu_file_seek_set(fd, 65536, &pos));
    EXPECT_EQ(pos, 65536u);
    // The position pointer is optional.
    ASSERT_TRUE(pu_file_seek_set(fd, 65540, nullptr));
    char buf[8];
    size_t count = 0;
    ASSERT_TRUE(pu_file_read(fd, buf, sizeof buf, &count));
    ASSERT_EQ(count, sizeof buf);
    EXPECT_EQ(std::string(buf, 8), data.substr(65540, 8));
    ASSERT_TRUE(pu_file_seek_set(fd, data.size(), nullptr));
    // At the end of the file the read succeeds with a count of 0, so a reading loop must look at
    // the count and not only at the result.
    ASSERT_TRUE(pu_file_read(fd, buf, sizeof buf, &count));
    EXPECT_EQ(count, 0u) << "end of file";
    // Offsets beyond 4 GiB are positions, not wrapped values.
    ASSERT_TRUE(pu_file_seek_set(fd, 5ull << 30, &pos));
    // The low 32 bits of 5 GiB are 1 GiB, so a truncated offset would show up as 1073741824.
    // Seeking past the end does not make the file longer, which is why the size checked below is
    // still 70000.
    EXPECT_EQ(pos, 5ull << 30);
    EXPECT_FALSE(pu_file_write_all(fd, "x", 1)) << "read-only descriptor";
    pu_file_close(fd);

    ASSERT_TRUE(pu_file_get_status(path.c_str(), &st));
    EXPECT_EQ(st.size, data.size());
    EXPECT_TRUE(pu_file_set_time(path.c_str(), 1000000000));
    ASSERT_TRUE(pu_file_get_status(path.c_str(), &st));
    EXPECT_EQ(st.mtime, 1000000000);
    ASSERT_TRUE(pu_file_get_status(dir.path().c_str(), &st));
    EXPECT_EQ(st.is_dir, 1);
    EXPECT_FALSE(pu_file_get_status(dir.file("none").c_str(), &st));
    EXPECT_FALSE(pu_file_set_time(dir.file("none").c_str(), 0));

    EXPECT_TRUE(pu_file_is_file(path.c_str()));
    EXPECT_TRUE(pu_file_is_file("/dev/null")) << "devices count as files";
    EXPECT_FALSE(pu_file_is_file(dir.path().c_str()));
    EXPECT_TRUE(pu_file_is_dir(dir.path().c_str()));
    EXPECT_FALSE(pu_file_is_dir(path.c_str()));
    EXPECT_FALSE(pu_file_is_dir(dir.file("none").c_str()));

    pu_file_system_status fs;
    ASSERT_TRUE(pu_file_get_system_status(dir.path().c_str(), &fs));
    EXPECT_GT(fs.total, 0u);
    EXPECT_LE(fs.available, fs.total);
    EXPECT_EQ(fs.used, fs.total - fs.available);
    EXPECT_FALSE(pu_file_get_system_status(dir.file("none").c_str(), &fs));
}

// The program's own state files are its owner's alone, also when they existed wider.
TEST(FileIoTest, PrivateFilesAreTheOwnersAlone) {
    scratch_dir dir;
    const std::string fresh = dir.file("fresh"), wide = dir.file("wide");
    ASSERT_TRUE(write_file(wide, "old"));
    ASSERT_EQ(chmod(wide.c_str(), 0644), 0);
    // The two paths need different work: a mode given to open applies only to a file it creates,
    // so the existing 0644 file has to be narrowed separately.
    for (const std::string &path : {fresh, wide}) {
        int fd = -1;
        ASSERT_TRUE(pu_file_open_truncate_private(&fd, path.c_str())) << path;
        ASSERT_TRUE(pu_file_write_all(fd, "new", 3));
        ASSERT_TRUE(pu_file_close(fd));
        EXPECT_EQ(mode_of(path), 0600u) << path;
        EXPECT_EQ(read_file(path), "new") << path;
    }
    ASSERT_EQ(chmod(wide.c_str(), 0644), 0);
    EXPECT_TRUE(pu_file_make_private(wide.c_str()));
    EXPECT_EQ(mode_of(wide), 0600u);
    EXPECT_FALSE(pu_file_make_private(dir.file("missing").c_str()));
}

TEST(FileCopyTest, KeepsContentModeAndTimes) {
    scratch_dir dir;
    const std::string src = dir.file("src"), dst = dir.file("dst");
    const std::string data = pattern(300000);  // several copy blocks and a short last one
    ASSERT_TRUE(write_file(src, data));
    // An unusual mode that a newly created file would hardly get by default. The target also
    // exists already with a mode of its own, so a match means that the copy set it.
    ASSERT_EQ(chmod(src.c_str(), 0604), 0);
    ASSERT_TRUE(pu_file_set_time(src.c_str(), 1234567890));
    // Without truncation the last 100000 bytes of the old target would remain behind the 300000
    // copied ones.
    ASSERT_TRUE(write_file(dst, std::string(400000, 'o')));  // an older, longer target

    ASSERT_TRUE(pu_file_copy(src.c_str(), dst.c_str()));
    EXPECT_EQ(read_file(dst), data);
    EXPECT_EQ(mode_of(dst), 0604u);
    pu_file_status st;
    ASSERT_TRUE(pu_file_get_status(dst.c_str(), &st));
    EXPECT_EQ(st.mtime, 1234567890);
    EXPECT_EQ(read_file(src), data);

    ASSERT_TRUE(write_file(dir.file("empty"), ""));
    // With no data to write, the target still has to be created.
    ASSERT_TRUE(pu_file_copy(dir.file("empty").c_str(), dir.file("empty2").c_str()));
    EXPECT_TRUE(pu_file_is_file(dir.file("empty2").c_str()));
}

TEST(FileCopyTest, RefusesItselfAndUnsafeTargets) {
    scratch_dir dir;
    const std::string src = dir.file("src");
    ASSERT_TRUE(write_file(src, "precious"));
    // Both links lead to the same file under another name, so comparing path strings would not
    // notice them. Opening such a target with truncation would empty the source before it was
    // read.
    ASSERT_EQ(link(src.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), dir.file("soft").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("dangling").c_str()), 0);

    EXPECT_FALSE(pu_file_copy(src.c_str(), src.c_str()));
    EXPECT_FALSE(pu_file_copy(src.c_str(), dir.file("hard").c_str()));
    EXPECT_FALSE(pu_file_copy(src.c_str(), dir.file("soft").c_str()));
    // An open that creates files and follows links would make "elsewhere" here, outside the name
    // that was asked for.
    EXPECT_FALSE(pu_file_copy(src.c_str(), dir.file("dangling").c_str()));
    EXPECT_EQ(read_file(src), "precious");
    EXPECT_FALSE(pu_file_is_file(dir.file("elsewhere").c_str())) << "link was not followed";

    EXPECT_FALSE(pu_file_copy(dir.path().c_str(), dir.file("d").c_str())) << "directory source";
    EXPECT_FALSE(pu_file_copy(dir.file("none").c_str(), dir.file("d").c_str()));
    EXPECT_FALSE(pu_file_is_file(dir.file("d").c_str()));
    EXPECT_FALSE(pu_file_copy(src.c_str(), dir.file("no/such/dir").c_str()));
}

// Copying onto something that is not a regular file is refused without waiting for a peer,
// and a refused or failed copy removes only a target that the copy itself created.
TEST(FileCopyTest, RefusesTargetsThatAreNotRegularFiles) {
    scratch_dir dir;
    const std::string src = dir.file("src"), fifo = dir.file("fifo");
    ASSERT_TRUE(write_file(src, "data"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // With a reader the pipe would take the data; it is still no file.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(pu_file_copy(src.c_str(), fifo.c_str()));
    char buf[8];
    // With no writer and no data, read returns 0. A positive count would mean that the copy had
    // put bytes into the pipe.
    EXPECT_LE(read(reader, buf, sizeof buf), 0) << "nothing was written into the pipe";
    close(reader);

    // Without a reader opening it for writing would wait for one: run the copy in a child
    // process that an alarm ends, so a wait fails the test instead of hanging it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGALRM ends the child, so a copy that blocks shows as "did not
        // exit" in the status below.
        alarm(5);
        // The exit code is 0 when the copy was refused. _exit skips the exit handlers and the
        // output buffers that the child inherited from the test program.
        _exit(pu_file_copy(src.c_str(), fifo.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copy into a FIFO blocked";

    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0) << "a target the copy did not create stays";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(pu_file_copy(src.c_str(), "/dev/null")) << "a device is no file";
    // The refused copy must not have cleaned up by deleting the device, which would be possible
    // when the tests run as root.
    EXPECT_EQ(stat("/dev/null", &st), 0);
}

TEST(FileCopyTest, FailedCopyRemovesOnlyATargetItCreated) {
    // The kernel refuses to read this file at offset 0, so the copy fails after the target
    // was opened.
    const char *unreadable = "/proc/self/mem";
    scratch_dir dir;
    const std::string fresh = dir.file("fresh"), existing = dir.file("existing");
    EXPECT_FALSE(pu_file_copy(unreadable, fresh.c_str()));
    EXPECT_FALSE(pu_file_is_file(fresh.c_str())) << "the copy's own target is removed";

    ASSERT_TRUE(write_file(existing, "old"));
    EXPECT_FALSE(pu_file_copy(unreadable, existing.c_str()));
    // Only the existence is checked. Whether the old content survives a failed copy is left open,
    // unlike for the moves between file systems further down.
    EXPECT_TRUE(pu_file_is_file(existing.c_str())) << "an existing target is not removed";
}

// A wall clock that steps forward an hour at every reading, beside the system's monotonic one.
std::atomic<int64_t> wall_steps{0};
// The first reading is one hour ahead, the second two, and so on. Other clocks pass through
// unchanged. The counter is atomic so that calls from several threads each get their own step.
int stepping_wall_clock(clockid_t id, struct timespec *out) {
    const int rc = clock_gettime(id, out);
    if (id == CLOCK_REALTIME) out->tv_sec += static_cast<time_t>(3600 * ++wall_steps);
    return rc;
}

// The retry deadline is measured on the monotonic clock: with the wall clock racing ahead the
// wait still lasts its full time.
TEST(FileRenameTest, WaitDeadlineIgnoresWallClockSteps) {
    scratch_dir dir;
    pu_time_set_clock_reader(stepping_wall_clock);
    // std::chrono reads the system's clock directly and not through the installed reader, so it
    // can judge the wait independently.
    const auto start = std::chrono::steady_clock::now();
    // A deadline of 700 ms taken from the wall clock would already be passed at the next reading,
    // an hour later, and the call would return far too early.
    const bool ok = pu_file_rename_wait(dir.file("none").c_str(), dir.file("other").c_str(), 700);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The reader is a setting that outlives this test, so it is taken out before anything is
    // checked.
    pu_time_set_clock_reader(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST(FileRenameTest, SameFileSystem) {
    scratch_dir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_TRUE(write_file(a, "one"));
    ASSERT_TRUE(pu_file_rename(a.c_str(), b.c_str()));
    EXPECT_FALSE(pu_file_is_file(a.c_str()));
    EXPECT_EQ(read_file(b), "one");
    EXPECT_FALSE(pu_file_rename(a.c_str(), b.c_str())) << "missing source";
    EXPECT_FALSE(pu_file_rename(b.c_str(), b.c_str())) << "onto itself";
    ASSERT_EQ(link(b.c_str(), dir.file("hard").c_str()), 0);
    // The system's rename reports success and does nothing when both names are links to the same
    // file, so this refusal needs a comparison of its own.
    EXPECT_FALSE(pu_file_rename(b.c_str(), dir.file("hard").c_str())) << "onto its own link";
    EXPECT_EQ(read_file(b), "one");
}

TEST(FileRenameTest, AcrossFileSystemsBothWays) {
    scratch_dir work;
    shm_dir shm;
    ASSERT_FALSE(shm.path().empty()) << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(stat(work.path().c_str(), &a), 0);
    ASSERT_EQ(stat(shm.path().c_str(), &b), 0);
    // On one file system a plain rename would do the whole job, and the test would pass without
    // reaching the copying it is meant for.
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as " << work.path();

    const std::string data = pattern(200000);
    // The second move takes the result of the first, so content, mode and time have to survive
    // both directions.
    const struct {
        std::string from, to;
    } moves[] = {
        {work.file("w"), shm.file("s")},
        {shm.file("s"), work.file("w2")},
    };
    ASSERT_TRUE(write_file(moves[0].from, data));
    ASSERT_EQ(chmod(moves[0].from.c_str(), 0640), 0);
    ASSERT_TRUE(pu_file_set_time(moves[0].from.c_str(), 1500000000));
    for (const auto &m : moves) {
        ASSERT_TRUE(pu_file_rename(m.from.c_str(), m.to.c_str())) << m.from << " -> " << m.to;
        EXPECT_FALSE(pu_file_is_file(m.from.c_str())) << m.from;
        EXPECT_EQ(read_file(m.to), data) << m.to;
        EXPECT_EQ(mode_of(m.to), 0640u) << m.to;
        pu_file_status st;
        ASSERT_TRUE(pu_file_get_status(m.to.c_str(), &st));
        EXPECT_EQ(st.mtime, 1500000000) << m.to;
    }

    // A symbolic link at the target is replaced, not followed.
    ASSERT_TRUE(write_file(shm.file("victim"), "keep"));
    ASSERT_EQ(symlink(shm.file("victim").c_str(), work.file("link").c_str()), 0);
    ASSERT_TRUE(write_file(shm.file("m"), "moved"));
    ASSERT_TRUE(pu_file_rename(shm.file("m").c_str(), work.file("link").c_str()));
    EXPECT_EQ(read_file(shm.file("victim")), "keep");
    EXPECT_EQ(read_file(work.file("link")), "moved");
    struct stat ls;
    // lstat looks at the name itself. Reading the content would give "moved" through a followed
    // link as well.
    ASSERT_EQ(lstat(work.file("link").c_str(), &ls), 0);
    EXPECT_TRUE(S_ISREG(ls.st_mode));

    // A move that cannot write the target leaves the source alone.
    ASSERT_TRUE(write_file(shm.file("stay"), "stay"));
    EXPECT_FALSE(pu_file_rename(shm.file("stay").c_str(), work.file("no/dir").c_str()));
    EXPECT_EQ(read_file(shm.file("stay")), "stay");
    // Directories are not moved across file systems.
    ASSERT_TRUE(pu_dir_make(shm.file("d").c_str()));
    EXPECT_FALSE(pu_file_rename(shm.file("d").c_str(), work.file("d").c_str()));
    EXPECT_TRUE(pu_file_is_dir(shm.file("d").c_str()));
}

// A move onto an existing file of a file system that fills up during the copy: the target
// keeps its old content, the source stays and no temporary file is left. The small file system
// is a tmpfs mounted in a mount namespace of a child process (root only).
TEST(FileRenameTest, FullTargetFileSystemLeavesTheTargetAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    scratch_dir work;
    const std::string small = work.file("small");
    ASSERT_TRUE(pu_dir_make(small.c_str()));
    const std::string source = work.file("source");
    // 256 KiB cannot fit into the 128 KiB file system, so the copy is certain to run out of space
    // partway.
    ASSERT_TRUE(write_file(source, pattern(256 * 1024)));
    // The mount is made in a child with its own mount namespace, so it vanishes with the child.
    // Mounts are set to private first, because otherwise the new tmpfs could spread back to the
    // parent's namespace.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // 0: passed; 1..: the failed step; 77: no mount namespace here.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0) {
            _exit(77);
        }
        // From here on each step reports by exit code, since a failed gtest check in the child
        // would not be recorded in the parent.
        const std::string target = small + "/target";
        if (!write_file(target, "the old content")) _exit(1);
        if (pu_file_rename(source.c_str(), target.c_str())) _exit(2);
        // The cause has to reach the caller even though cleaning up the temporary file comes after
        // the failed write.
        if (errno != ENOSPC) _exit(3);
        if (read_file(target) != "the old content") _exit(4);
        if (read_file(source) != pattern(256 * 1024)) _exit(5);
        // The -A option also lists names that start with a dot, so a hidden temporary file would
        // be found.
        const std::string left = pu_testing::run_command("ls -A '" + small + "'");
        if (left != "target\n") _exit(6);
        umount(small.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 write, 2 moved, 3 errno, 4 target changed, "
                                         "5 source changed, 6 temporary left";
}

// A move whose source cannot be removed has not happened: the old target is back, and a target
// that was not there is gone again.
TEST(FileRenameTest, SourceThatStaysUndoesTheMove) {
    scratch_dir work;
    shm_dir shm;
    ASSERT_FALSE(shm.path().empty()) << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(stat(work.path().c_str(), &a), 0);
    ASSERT_EQ(stat(shm.path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the work tree's file system";
    // Removing a file needs write permission on its folder, not on the file. The source therefore
    // gets a folder of its own, which can be locked while the source stays readable.
    const std::string folder = work.file("stuck");
    ASSERT_TRUE(pu_dir_make(folder.c_str()));
    const std::string source = folder + "/s";
    ASSERT_TRUE(write_file(source, "new"));
    const std::string kept = shm.file("kept"), fresh = shm.file("fresh");
    ASSERT_TRUE(write_file(kept, "old"));
    // The source's folder is made read-only; root passes that, so it makes the file immutable.
    int fd = -1;
    // Keeps the original flags, which are set again at the end.
    int flags = 0;
    const bool root = geteuid() == 0;
    if (root) {
        fd = open(source.c_str(), O_RDONLY);
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags";
        int immutable = flags | FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
            close(fd);
            GTEST_SKIP() << "the file system cannot make a file immutable";
        }
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    // Here the copying itself can succeed and only the removal of the source fails, so the old
    // content has to be brought back after the new one was complete.
    EXPECT_FALSE(pu_file_rename(source.c_str(), kept.c_str()));
    EXPECT_EQ(read_file(kept), "old");
    EXPECT_FALSE(pu_file_rename(source.c_str(), fresh.c_str()));
    EXPECT_FALSE(pu_testing::file_exists(fresh));
    EXPECT_EQ(read_file(source), "new");
    // The listing covers both moves: "fresh" is gone, and nothing used to save or restore "kept"
    // is left beside it.
    EXPECT_EQ(pu_testing::run_command("ls -A '" + shm.path() + "'"), "kept\n") << "no temporary";
    // The lock is lifted before the scratch directory goes out of scope, as the source could not
    // be deleted while it is in place.
    if (root) {
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
    } else {
        chmod(folder.c_str(), 0755);
    }
}

TEST(FileRenameTest, WaitGivesUpAfterItsTime) {
    scratch_dir dir;
    const std::string src = dir.file("src");
    ASSERT_TRUE(write_file(src, "x"));
    pu_elapse e;
    pu_elapse_start(&e);
    // The target's folder never appears, so each attempt fails and the call uses up its time. The
    // upper limit below is wide to allow for a busy machine.
    EXPECT_FALSE(pu_file_rename_wait(src.c_str(), dir.file("missing/dst").c_str(), 1000));
    const uint32_t spent = pu_elapse_total(&e);
    EXPECT_GE(spent, 1000u);
    EXPECT_LT(spent, 5000u);
    EXPECT_TRUE(pu_file_is_file(src.c_str()));

    pu_elapse_start(&e);
    EXPECT_FALSE(pu_file_rename_wait(src.c_str(), dir.file("missing/dst").c_str(), 0));
    // A wait of 0 does not mean a single try: the failing call still pauses for at least 300 ms in
    // all.
    EXPECT_GE(pu_elapse_total(&e), 300u) << "at least one retry";
}

struct late_dir {
    std::string path;
};

// Runs on a second thread. The delay gives the rename time to fail at least once before the folder
// exists.
void make_dir_later(void *arg) {
    pu_thread_sleep(100);
    pu_dir_make(static_cast<late_dir *>(arg)->path.c_str());
}

TEST(FileRenameTest, WaitSucceedsOnceTheTargetAppears) {
    scratch_dir dir;
    const std::string src = dir.file("src");
    ASSERT_TRUE(write_file(src, "x"));
    late_dir target{dir.file("later")};
    pu_thread t;
    // The thread uses target through a plain pointer, so target must live until the join below.
    ASSERT_TRUE(pu_thread_create(&t, 0, make_dir_later, &target));
    EXPECT_TRUE(pu_file_rename_wait(src.c_str(), dir.file("later/dst").c_str(), 5000));
    ASSERT_TRUE(pu_thread_join(&t));
    EXPECT_EQ(read_file(dir.file("later/dst")), "x");
    // With a wait of 0 a move that can be done at once still succeeds.
    EXPECT_TRUE(pu_file_rename_wait(dir.file("later/dst").c_str(), src.c_str(), 0));
}

TEST(DirTest, MakeListRemove) {
    scratch_dir dir;
    const std::string sub = dir.file("sub");
    ASSERT_TRUE(pu_dir_make(sub.c_str()));
    EXPECT_TRUE(pu_dir_make(sub.c_str())) << "an existing directory is fine";
    ASSERT_TRUE(write_file(sub + "/f1", "1"));
    ASSERT_TRUE(write_file(sub + "/.f2", "2"));
    ASSERT_TRUE(pu_dir_make((sub + "/d").c_str()));
    EXPECT_FALSE(pu_dir_make((sub + "/f1").c_str())) << "a file is in the way";
    EXPECT_FALSE(pu_dir_make(dir.file("a/b").c_str())) << "no parents";

    pu_dir d = nullptr;
    ASSERT_TRUE(pu_dir_open(&d, sub.c_str()));
    // A set, because a directory is listed in no particular order. The comparison below also shows
    // that "." and ".." are left out while other names with a leading dot are kept.
    std::set<std::string> names;
    // The limit keeps a listing that never ends from hanging the test.
    for (int i = 0; i < 100; ++i) {
        const char *name = pu_dir_read(d);
        if (name == nullptr) break;
        // The set stores a copy, so the test does not depend on how long the returned name stays
        // valid.
        names.insert(name);
    }
    // Reading again after the end gives null again and does not start over.
    EXPECT_EQ(pu_dir_read(d), nullptr);
    EXPECT_TRUE(pu_dir_close(d));
    EXPECT_EQ(names, (std::set<std::string>{"f1", ".f2", "d"}));
    EXPECT_FALSE(pu_dir_open(&d, dir.file("none").c_str()));
    EXPECT_FALSE(pu_dir_close(nullptr));

    EXPECT_FALSE(pu_dir_remove(sub.c_str())) << "not empty";
    // The directory is empty, so the C library's remove would delete it; this function is for
    // files only.
    EXPECT_FALSE(pu_file_remove((sub + "/d").c_str())) << "not a file";
    EXPECT_TRUE(pu_dir_remove((sub + "/d").c_str()));
    EXPECT_TRUE(pu_file_remove((sub + "/f1").c_str()));
    EXPECT_TRUE(pu_file_remove((sub + "/.f2").c_str()));
    EXPECT_FALSE(pu_file_remove((sub + "/f1").c_str()));
    EXPECT_TRUE(pu_dir_remove(sub.c_str()));
    EXPECT_FALSE(pu_file_is_dir(sub.c_str()));
}

}  // namespace
