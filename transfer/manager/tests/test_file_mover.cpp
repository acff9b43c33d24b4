// The file mover on real directories: free names beside existing files and patterns, the
// same-volume rename that keeps the inode, copies compared by content (also between two file
// systems), moves that remove their source only after the copy, top directories, refused sources
// (temporary download files, a copy into itself), skipped symbolic links and special files, and
// cancel during a copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "transfer/manager/file_mover.h"

namespace {

using pu_testing::file_exists;
using pu_testing::read_file;
using pu_testing::write_file;

// Each test builds files in a scratch directory, runs one job at a time to its end, and compares
// the outcome, the recorded callbacks and what is on disk. The callbacks get the fixture as their
// user pointer and run on the mover's job thread, so they write its records under the fixture's
// own mutex. Starting a job clears the records, so a test sees those of its latest job, and it
// reads them without the mutex only after the wait. File contents come from a length and a seed,
// so an expected copy can be computed again instead of being kept.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131u + seed * 7u) >> 3);
    return s;
}

// Gives 0 when stat fails; a symbolic link would give the inode of its target.
ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileMoverTest : public ::testing::Test {
protected:
    // The mover keeps a pointer to patterns, so a test can change the list between jobs without
    // handing it over again.
    void SetUp() override {
        ASSERT_TRUE(file_mover_init(&mover));
        pu_str_array_init(&patterns);
        file_mover_set_sync_dirs(&mover, &patterns);
        // Parents come before children, as mkdir makes one level. "rec" is the beginning of
        // "recordings", which shows whether paths are compared by component or merely by leading
        // characters.
        for (const char *d : {"/share", "/share/rec", "/share/recordings", "/other"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    }
    // The job thread uses the mover and calls back into this fixture, so it must have ended before
    // anything is freed. The patterns go last because the mover refers to them.
    void TearDown() override {
        file_mover_wait(&mover);
        file_mover_free(&mover);
        pu_str_array_free(&patterns);
    }
    std::string p(const std::string &rel) { return root + rel; }

    // Runs one job to its end and returns its outcome.
    int run(const std::string &src, const std::string &dst, bool move, const char *title = "") {
        {
            // The outcome is set to 0, which is no FILE_MOVER value, so a job that ended without
            // reporting a status would show up as 0.
            std::lock_guard<std::mutex> g(lock);
            outcome = 0;
            progress.clear();
            before.clear();
            after.clear();
        }
        // A refused start gives -1, distinct from FILE_MOVER_FAILED, which means that the job was
        // accepted and then failed.
        if (!file_mover_start(&mover, src.c_str(), dst.c_str(), title, move, on_status, on_progress,
                              on_before, on_after, this))
            return -1;
        file_mover_wait(&mover);
        std::lock_guard<std::mutex> g(lock);
        return outcome;
    }

    static void on_status(int o, void *u) {
        auto *t = static_cast<FileMoverTest *>(u);
        std::lock_guard<std::mutex> g(t->lock);
        t->outcome = o;
    }
    // Records the report, and in the cancel test also acts on the mover from inside the callback.
    // The inner block gives up the mutex before those calls, so the mover is not entered with it
    // held.
    static void on_progress(uint64_t done, uint64_t total, void *u) {
        auto *t = static_cast<FileMoverTest *>(u);
        {
            std::lock_guard<std::mutex> g(t->lock);
            t->progress.emplace_back(done, total);
        }
        // A cancel_at of 0 means no cancel. The final report is left out by done < total, because
        // by then there is nothing left to interrupt.
        if (t->cancel_at && done >= t->cancel_at && done < total) {
            // A second job is refused while this one runs.
            t->second_start = file_mover_start(&t->mover, "/x", "/y", "", false, nullptr, nullptr,
                                               nullptr, nullptr, nullptr);
            file_mover_cancel(&t->mover);
        }
    }
    // Joins both paths with ">", so one comparison covers the source and the destination name the
    // mover picked.
    static void on_before(const char *src, const char *dst, pu_bool, void *u) {
        auto *t = static_cast<FileMoverTest *>(u);
        std::lock_guard<std::mutex> g(t->lock);
        t->before.push_back(std::string(src) + ">" + dst);
    }
    // Puts the FILE_MOVER_FILE result before the path: "1:" for done, "3:" for cancelled.
    static void on_after(int result, const char *src, void *u) {
        auto *t = static_cast<FileMoverTest *>(u);
        std::lock_guard<std::mutex> g(t->lock);
        t->after.push_back(std::to_string(result) + ":" + src);
    }

    // dir must stay declared before root, since members are initialised in this order and root
    // asks dir for its path.
    pu_testing::scratch_dir dir;
    std::string root = dir.path();
    file_mover mover;
    pu_str_array patterns;
    std::mutex lock;
    int outcome = 0;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> before, after;
    // Set before the job starts and read on the job thread.
    uint64_t cancel_at = 0;
    // Starts as true, so finding it false proves that the second start was tried and refused.
    pu_bool second_start = true;
};

TEST_F(FileMoverTest, CopyTakesTheNextFreeNumber) {
    // 307217 bytes: two full blocks of 131072 and a last one of 45073.
    const std::string data = bytes(300 * 1024 + 17, 1);
    ASSERT_TRUE(write_file(p("/other/rec.ts"), data));
    ASSERT_TRUE(write_file(p("/share/rec/rec.ts"), "old"));
    ASSERT_TRUE(write_file(p("/share/rec/rec(1).ts"), "old1"));
    EXPECT_EQ(run(p("/other/rec.ts"), p("/share/rec"), false), FILE_MOVER_COPIED);
    EXPECT_EQ(read_file(p("/share/rec/rec(2).ts")), data);
    EXPECT_EQ(read_file(p("/share/rec/rec.ts")), "old");
    EXPECT_EQ(read_file(p("/share/rec/rec(1).ts")), "old1");
    EXPECT_EQ(read_file(p("/other/rec.ts")), data);
    // 128 KiB blocks: three blocks, then the final report.
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0], std::make_pair(uint64_t{128 * 1024}, uint64_t{data.size()}));
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t{data.size()}, uint64_t{data.size()}));
    // The hook is given rec(2).ts, so the number has been settled before the hook is called.
    EXPECT_EQ(before,
              (std::vector<std::string>{p("/other/rec.ts") + ">" + p("/share/rec/rec(2).ts")}));
    EXPECT_EQ(after, (std::vector<std::string>{"1:" + p("/other/rec.ts")}));
    struct stat st {};
    ASSERT_EQ(stat(p("/share/rec/rec(2).ts").c_str(), &st), 0);
    // An ordinary umask would have cut the mode given at creation, so 0666 shows that it was set
    // afterwards.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Between two file systems the kernel refuses to copy from file to file and the copy goes on by
// read and write: the same bytes, the same 128 KiB progress steps.
TEST_F(FileMoverTest, CopyBetweenFileSystemsIsByteEqual) {
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    std::string other = "/dev/shm/pu-mover-XXXXXX";
    if (mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    struct stat a {
    }, b{};
    // The device numbers decide: with /dev/shm and the scratch directory on one file system the
    // copy would not cross a boundary, and the body is left out.
    const bool two =
        stat(other.c_str(), &a) == 0 && stat(root.c_str(), &b) == 0 && a.st_dev != b.st_dev;
    const std::string src = other + "/rec.ts";
    // 393221 bytes: three full blocks, one of 5 bytes and the final report make five entries, and
    // the third stands at 393216.
    const std::string data = bytes(3 * 128 * 1024 + 5, 6);
    if (two && write_file(src, data)) {
        EXPECT_EQ(run(src, p("/share/rec"), false), FILE_MOVER_COPIED);
        EXPECT_EQ(read_file(p("/share/rec/rec.ts")), data);
        ASSERT_EQ(progress.size(), 5u);
        EXPECT_EQ(progress[2], std::make_pair(uint64_t{3 * 128 * 1024}, uint64_t{data.size()}));
        // The way back meets the original rec.ts still in place, so the moved file becomes
        // rec(1).ts.
        EXPECT_EQ(run(p("/share/rec/rec.ts"), other, true), FILE_MOVER_MOVED);
        EXPECT_EQ(read_file(other + "/rec(1).ts"), data);
        EXPECT_FALSE(file_exists(p("/share/rec/rec.ts")));
        unlink((other + "/rec(1).ts").c_str());
    }
    // rmdir needs an empty directory, so the files go first.
    unlink(src.c_str());
    rmdir(other.c_str());
    // The skip comes after the cleanup because GTEST_SKIP returns from the test.
    if (!two) GTEST_SKIP() << "/dev/shm is on the scratch directory's file system";
}

TEST_F(FileMoverTest, PatternsCountAsTaken) {
    // "[ID]" matches whatever single name is tried, so a, a(1) and all later numbers count as
    // taken and the job runs out of names.
    ASSERT_TRUE(pu_str_array_cato(&patterns, (root + "/share/rec/[ID]").c_str()));
    ASSERT_TRUE(write_file(p("/other/a"), "x"));
    EXPECT_EQ(run(p("/other/a"), p("/share/rec"), false), FILE_MOVER_FAILED);
    pu_str_array_truncate(&patterns);
    // No file a.ts exists in the folder; the pattern alone pushes the copy on to a(1).ts.
    ASSERT_TRUE(pu_str_array_cato(&patterns, (root + "/share/rec/a.ts").c_str()));
    ASSERT_TRUE(write_file(p("/other/a.ts"), "y"));
    EXPECT_EQ(run(p("/other/a.ts"), p("/share/rec"), false), FILE_MOVER_COPIED);
    EXPECT_FALSE(file_exists(p("/share/rec/a.ts")));
    EXPECT_EQ(read_file(p("/share/rec/a(1).ts")), "y");

    // "[ID]" needs at least one character, so neither "/s//up" nor "/s/x" matches, and it does not
    // reach across a slash. A trailing slash on the path makes no difference.
    struct {
        const char *pattern, *path;
        bool match;
    } const cases[] = {
        {"/s/[ID]/up", "/s/abc/up", true}, {"/s/[ID]/up", "/s/a/b/up", false},
        {"/s/[ID]/up", "/s//up", false},   {"/s/x[ID]", "/s/x12", true},
        {"/s/x[ID]", "/s/x", false},       {"/s/up", "/s/up/", true},
        {"/s/up", "/s/upload", false},
    };
    // The double negation turns pu_bool into a plain bool, so that it compares equal to match
    // whatever non-zero value stands for true.
    for (const auto &c : cases)
        EXPECT_EQ(!!file_mover_pattern_matches(c.pattern, c.path), c.match)
            << c.pattern << " " << c.path;
}

TEST_F(FileMoverTest, SameVolumeMoveRenames) {
    ASSERT_TRUE(file_mover_add_same_volume_root(&mover, p("/share").c_str()));
    ASSERT_TRUE(write_file(p("/share/rec/m.ts"), bytes(4096, 2)));
    // A rename keeps the inode, while a copy beside the still existing source would have another
    // one, so equal numbers prove that no data was copied.
    const ino_t before_inode = inode_of(p("/share/rec/m.ts"));
    EXPECT_EQ(run(p("/share/rec/m.ts"), p("/share/recordings"), true), FILE_MOVER_MOVED);
    EXPECT_FALSE(file_exists(p("/share/rec/m.ts")));
    EXPECT_EQ(inode_of(p("/share/recordings/m.ts")), before_inode);
    // A rename has no blocks, so the whole size is reported once.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], std::make_pair(uint64_t{4096}, uint64_t{4096}));
    // A clash on a rename takes the next number too.
    ASSERT_TRUE(write_file(p("/share/rec/m.ts"), "second"));
    EXPECT_EQ(run(p("/share/rec/m.ts"), p("/share/recordings"), true), FILE_MOVER_MOVED);
    EXPECT_EQ(read_file(p("/share/recordings/m(1).ts")), "second");
}

TEST_F(FileMoverTest, MoveAcrossVolumesCopiesThenRemoves) {
    ASSERT_TRUE(mkdir(p("/other/tree").c_str(), 0755) == 0 &&
                mkdir(p("/other/tree/sub").c_str(), 0755) == 0);
    ASSERT_TRUE(write_file(p("/other/tree/a.ts"), bytes(1000, 3)));
    ASSERT_TRUE(write_file(p("/other/tree/sub/b.ts"), bytes(2000, 4)));
    // The trailing slash must not cost the name: the tree still arrives as "tree". No same-volume
    // root is registered here, so the move has to copy even within one file system.
    EXPECT_EQ(run(p("/other/tree/"), p("/share/rec"), true), FILE_MOVER_MOVED);
    EXPECT_FALSE(file_exists(p("/other/tree")));
    EXPECT_EQ(read_file(p("/share/rec/tree/a.ts")), bytes(1000, 3));
    EXPECT_EQ(read_file(p("/share/rec/tree/sub/b.ts")), bytes(2000, 4));
    // The total covers the whole tree, 1000 and 2000 bytes, and not the file in hand.
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t{3000}, uint64_t{3000}));
}

TEST_F(FileMoverTest, RefusedSources) {
    ASSERT_TRUE(write_file(p("/other/.dmsp-x.dtcp"), "tmp"));
    // The start is accepted and the job itself fails, hence FILE_MOVER_FAILED and not -1.
    EXPECT_EQ(run(p("/other/.dmsp-x.dtcp"), p("/share/rec"), false), FILE_MOVER_FAILED);
    EXPECT_FALSE(file_exists(p("/share/rec/.dmsp-x.dtcp")));
    // Into itself fails at once; a sibling whose name merely begins the same works.
    ASSERT_TRUE(write_file(p("/share/rec/r.ts"), "r"));
    EXPECT_EQ(run(p("/share/rec"), p("/share/rec/inner"), false), FILE_MOVER_FAILED);
    EXPECT_EQ(run(p("/share/rec"), p("/share/rec"), false), FILE_MOVER_FAILED);
    // run clears the records, so this speaks for the copy just above: it failed before any file
    // was announced.
    EXPECT_TRUE(before.empty());
    EXPECT_EQ(run(p("/share/rec"), p("/share/recordings"), false), FILE_MOVER_COPIED);
    EXPECT_EQ(read_file(p("/share/recordings/rec/r.ts")), "r");
}

TEST_F(FileMoverTest, TopDirectoryCopiesItsContentsUnderTheTitle) {
    ASSERT_TRUE(file_mover_add_top_dir(&mover, p("/other").c_str()));
    ASSERT_TRUE(write_file(p("/other/a.ts"), "a"));
    ASSERT_TRUE(write_file(p("/other/.dmsp-y.dtcp"), "tmp"));
    // Following this link would lead the walk out of the scratch directory into the whole file
    // system.
    ASSERT_EQ(symlink("/", p("/other/root").c_str()), 0);
    // Opening a fifo for reading normally blocks until a writer comes, so a walk that did not skip
    // it could hang the job.
    ASSERT_EQ(mkfifo(p("/other/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(p("/share/rec/Title").c_str(), 0755), 0);
    // The title names the copy of a top directory, and since Title exists already it becomes
    // Title(1).
    EXPECT_EQ(run(p("/other"), p("/share/rec"), false, "Title"), FILE_MOVER_COPIED);
    EXPECT_EQ(read_file(p("/share/rec/Title(1)/a.ts")), "a");
    EXPECT_FALSE(file_exists(p("/share/rec/Title(1)/.dmsp-y.dtcp")));
    EXPECT_FALSE(file_exists(p("/share/rec/Title(1)/root")));
    EXPECT_FALSE(file_exists(p("/share/rec/Title(1)/fifo")));
    EXPECT_TRUE(file_exists(p("/other/a.ts")));
    // Not a top directory any more: the symbolic link and the fifo are skipped in a tree copy.
    file_mover_clear_top_dirs(&mover);
    // Without the top directory entry the copy is named after its source, "other".
    EXPECT_EQ(run(p("/other"), p("/share/recordings"), false), FILE_MOVER_COPIED);
    EXPECT_EQ(read_file(p("/share/recordings/other/a.ts")), "a");
    EXPECT_FALSE(file_exists(p("/share/recordings/other/root")));
    EXPECT_FALSE(file_exists(p("/share/recordings/other/fifo")));
}

TEST_F(FileMoverTest, CancelRemovesThePartialFile) {
    const std::string data = bytes(2 * 1024 * 1024, 5);
    ASSERT_TRUE(write_file(p("/other/big.ts"), data));
    // Two blocks of sixteen: the report at 131072 is too early, the one at 262144 triggers the
    // cancel.
    cancel_at = 256 * 1024;
    // This is a move, so it also shows that the source survives when its copy was not completed.
    EXPECT_EQ(run(p("/other/big.ts"), p("/share/rec"), true), FILE_MOVER_CANCELLED);
    EXPECT_FALSE(second_start);
    EXPECT_FALSE(file_exists(p("/share/rec/big.ts")));
    EXPECT_EQ(read_file(p("/other/big.ts")), data);
    EXPECT_EQ(after, (std::vector<std::string>{"3:" + p("/other/big.ts")}));
    EXPECT_FALSE(file_mover_is_running(&mover));
}

}  // namespace
