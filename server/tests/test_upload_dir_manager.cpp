// The upload directory manager against a fake synchroniser that records the forced folders:
// storing with the separator, the same directory again, a refused new directory re-forcing
// the old one, clearing, a missing file, and the paths that are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/base/upload_dir_manager.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

// Records every forced-folder call; refuses to add paths that begin with refuse_prefix.
struct fake_sync {
    // Must stay the first member, because the callbacks get a pointer to it and cast that back to
    // the whole fake_sync.
    fs_sync base{};
    std::vector<std::string> calls;
    // No path used here starts with this character, so by default every folder is accepted. An
    // empty prefix would match every path and refuse them all.
    std::string refuse_prefix = "\x01";
};

pu_bool add_forced(fs_sync *s, const char *path, uint32_t mask) {
    auto *f = reinterpret_cast<fake_sync *>(s);
    // Recorded before the verdict, so refused folders appear in calls too. The mask is part of the
    // text, as in "add /x/ 7".
    f->calls.push_back(std::string("add ") + path + " " + std::to_string(mask));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return std::string(path).rfind(f->refuse_prefix, 0) != 0;
}
pu_bool set_forced(fs_sync *s, const char *path, pu_bool flag) {
    reinterpret_cast<fake_sync *>(s)->calls.push_back(std::string("set ") + path + " " +
                                                      (flag ? "1" : "0"));
    return true;
}

// Gives each test a scratch directory with two real folders, up and other, and a configuration
// path that does not exist yet. A test first calls start() to write that file and load it, then
// attaches the fake synchroniser if it wants to see the calls.
class UploadDir : public ::testing::Test {
protected:
    void SetUp() override {
        sync.base.ops.share_folder_force = add_forced;
        sync.base.ops.set_share_force = set_forced;
        conf = dir.file("upload_dir.conf");
        media = dir.file("mnt/media");
        std::filesystem::create_directories(media + "/up");
        std::filesystem::create_directories(media + "/other");
        pu_uchar_array_init(&out);
    }
    void TearDown() override {
        // The manager is freed only if start() got through init, since some tests expect init to
        // fail.
        if (ready) upload_dir_manager_free(&manager);
        pu_array_free(&out);
    }
    // With create false the configuration file stays missing, which is a different case from an
    // empty one.
    void start(const std::string &content, bool create = true) {
        if (create) {
            ASSERT_TRUE(pu_testing::write_file(conf, content));
        }
        ASSERT_TRUE(upload_dir_manager_init(&manager, conf.c_str()));
        ready = true;
    }
    std::string get() {
        // The marker keeps "no directory" apart from a directory that reads back as an empty
        // string.
        if (!upload_dir_manager_get_upload_dir(&manager, &out)) return "(none)";
        return pu_uchar_array_str(&out);
    }

    pu_testing::scratch_dir dir;
    std::string conf, media;
    fake_sync sync;
    upload_dir_manager manager;
    bool ready = false;
    pu_uchar_array out;
};

TEST_F(UploadDir, SetStoresTheSeparatorAndForcesTheFolder) {
    start("");
    EXPECT_EQ("(none)", get());
    ASSERT_TRUE(upload_dir_manager_set_synchronizer(&manager, &sync.base));
    // Nothing is stored yet, so attaching a synchroniser has no folder to force.
    EXPECT_TRUE(sync.calls.empty());
    const std::string up = media + "/up";
    ASSERT_TRUE(upload_dir_manager_set_upload_dir(&manager, up.c_str()));
    EXPECT_EQ(up + "/", pu_testing::read_file(conf));
    EXPECT_EQ(up + "/", get());
    EXPECT_EQ((std::vector<std::string>{"add " + up + "/ 7"}), sync.calls);
    // No temporary file may remain beside the configuration after a successful set.
    EXPECT_FALSE(pu_testing::file_exists(dir.file(".tmp.upload_dir.conf")));

    // The same directory again, with or without its separator: nothing happens.
    sync.calls.clear();
    // The file is changed behind the manager's back. If the repeated set wrote it again, the
    // marker would be gone.
    ASSERT_TRUE(pu_testing::write_file(conf, "marker"));
    EXPECT_TRUE(upload_dir_manager_set_upload_dir(&manager, (up + "/").c_str()));
    EXPECT_TRUE(sync.calls.empty());
    EXPECT_EQ("marker", pu_testing::read_file(conf));
}

TEST_F(UploadDir, RefusedNewDirectoryForcesTheOldOneAgain) {
    // Stored without the final separator: the manager adds it in memory, so "/up/" is forced while
    // the file keeps "/up".
    start(media + "/up");
    ASSERT_TRUE(upload_dir_manager_set_synchronizer(&manager, &sync.base));
    EXPECT_EQ((std::vector<std::string>{"add " + media + "/up/ 7"}), sync.calls);
    sync.calls.clear();
    sync.refuse_prefix = media + "/other";
    EXPECT_FALSE(upload_dir_manager_set_upload_dir(&manager, (media + "/other").c_str()));
    // The order matters: the old folder is released, the new one is tried and refused, then the
    // old one is forced again. The file is untouched, as its missing separator shows below.
    EXPECT_EQ((std::vector<std::string>{"set " + media + "/up/ 0", "add " + media + "/other/ 7",
                                        "set " + media + "/up/ 1"}),
              sync.calls);
    EXPECT_EQ(media + "/up/", get());
    EXPECT_EQ(media + "/up", pu_testing::read_file(conf));
}

TEST_F(UploadDir, ClearingWritesAnEmptyFileAndReleasesTheFolder) {
    // The line break at the end must not become part of the path, which the released folder below
    // confirms.
    start(media + "/up/\n");
    ASSERT_TRUE(upload_dir_manager_set_synchronizer(&manager, &sync.base));
    sync.calls.clear();
    ASSERT_TRUE(upload_dir_manager_set_upload_dir(&manager, ""));
    EXPECT_EQ("", pu_testing::read_file(conf));
    // Clearing must empty the file and not remove it, because without the file later sets are
    // refused.
    EXPECT_TRUE(pu_testing::file_exists(conf));
    EXPECT_EQ((std::vector<std::string>{"set " + media + "/up/ 0"}), sync.calls);
    EXPECT_EQ("(none)", get());
    // Clearing without a directory succeeds at once.
    sync.calls.clear();
    EXPECT_TRUE(upload_dir_manager_set_upload_dir(&manager, nullptr));
    EXPECT_TRUE(sync.calls.empty());
}

TEST_F(UploadDir, WithoutTheFileEverySetFails) {
    pu_testing::log_capture log;
    start("", false);
    EXPECT_TRUE(log.contains("I: upload_dir_manager: no upload directory file"));
    EXPECT_FALSE(upload_dir_manager_set_upload_dir(&manager, (media + "/up").c_str()));
    // Even clearing fails here, although no directory is set, and neither call creates the file.
    EXPECT_FALSE(upload_dir_manager_set_upload_dir(&manager, ""));
    EXPECT_EQ("(none)", get());
    EXPECT_FALSE(pu_testing::file_exists(conf));
}

TEST_F(UploadDir, RefusedPaths) {
    start("");
    ASSERT_TRUE(upload_dir_manager_set_synchronizer(&manager, &sync.base));
    ASSERT_TRUE(pu_testing::write_file(media + "/file.mp4", "x"));
    // The two paths with dot segments lead to folders that exist, so it is their spelling that
    // gets them refused. The others are the root, a plain file, a missing folder, a relative path
    // and a name of over 4100 characters.
    const std::vector<std::string> refused = {
        "/",
        "//",
        media + "/file.mp4",
        media + "/missing",
        "relative/up",
        media + "/up/../other",
        media + "/./up",
        media + "/" + std::string(4100, 'a'),
    };
    for (const auto &p : refused) {
        SCOPED_TRACE(p.substr(0, 80));
        EXPECT_FALSE(upload_dir_manager_set_upload_dir(&manager, p.c_str()));
    }
    EXPECT_TRUE(sync.calls.empty());
    EXPECT_EQ("", pu_testing::read_file(conf));
}

TEST_F(UploadDir, OverlongStoredDirectoryFailsInit) {
    // With the slash these are 4061 and 5001 characters, both too long. Init is called directly,
    // so ready stays false and TearDown does not free a manager that was not set up.
    ASSERT_TRUE(pu_testing::write_file(conf, "/" + std::string(4060, 'a')));
    EXPECT_FALSE(upload_dir_manager_init(&manager, conf.c_str()));
    ASSERT_TRUE(pu_testing::write_file(conf, "/" + std::string(5000, 'a')));
    EXPECT_FALSE(upload_dir_manager_init(&manager, conf.c_str()));
}

}  // namespace
