// Shared directories and files: modes 0777 and 0666 land only on what the call made or names,
// never on what a symbolic link points to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server/recorder/dmspu_dir.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists_no_follow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(DmspuDir, MakeSetsTheModeOnlyOnWhatItMade) {
    pu_testing::scratch_dir dir;
    const mode_t old_mask = umask(022);
    // A new directory gets 0777 despite the umask.
    const std::string made = dir.file("new");
    EXPECT_TRUE(dmspu_dir_make(made.c_str()));
    EXPECT_EQ(mode_of(made), 0777u);
    // An existing one keeps its mode.
    const std::string kept = dir.file("kept");
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    EXPECT_TRUE(dmspu_dir_make(kept.c_str()));
    EXPECT_EQ(mode_of(kept), 0700u);
    // A link to a directory is left alone, and so is its target.
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    EXPECT_TRUE(dmspu_dir_make(link.c_str()));
    EXPECT_EQ(mode_of(kept), 0700u);
    // A dangling link is no directory: nothing is made where it points.
    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(dmspu_dir_make(dangling.c_str()));
    EXPECT_FALSE(exists_no_follow(dir.file("nowhere")));
    // A missing parent fails.
    EXPECT_FALSE(dmspu_dir_make(dir.file("no/such").c_str()));
    umask(old_mask);
}

TEST(DmspuDir, FileModeNeverThroughALink) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("f");
    ASSERT_TRUE(pu_testing::write_file(file, "x"));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(dmspu_file_chmod(file.c_str()));
    EXPECT_EQ(mode_of(file), 0666u);

    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const std::string link = dir.file("l");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    pu_testing::log_capture log;
    EXPECT_FALSE(dmspu_file_chmod(link.c_str()));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(log.contains(
        "Cannot change permission of the file: errno=" + std::to_string(ELOOP) + ", path=" + link))
        << log.all();
    EXPECT_FALSE(dmspu_file_chmod(dir.file("missing").c_str()));
}

}  // namespace
