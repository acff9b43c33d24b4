// The file-system synchroniser on real folders and a real content database: loading the list
// files, sharing, absorbing, unsharing and reconfiguring folders with their vendor codes, the
// share-force folders, a failed rewrite that changes nothing, requests and their processing,
// the file types with their change flag and reset, the ignore patterns and the thumbnail
// command file, the schedule's due times by the calendar, a full run from start to the objects
// in the database, with a folder dropped from the list erased at the next full run, and a
// video's thumbnail made by a configured program during the first run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/sync/fs_sync.h"
#include "server/sync/fs_sync_private.h"
#include "crawler/tests/crawler_test_db.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_log.h"

namespace {

using namespace pcrawler_testing;

// Copies the entries in order, so the result stays usable after the array is freed and can be
// compared with one expression.
std::vector<std::string> strings(const pu_str_array *a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a->list); ++i) {
        out.emplace_back(pu_str_array_get_pos(a, i));
    }
    return out;
}

// The events are written while a crawl runs and read by the waiting test, hence the lock. The idle
// count is atomic, so it can be polled without taking it.
struct recorder {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events;
    std::atomic<int> idles{0};
};

// Idle events are counted and not stored, which keeps the list to events about folders and files.
// An event without a path is stored with an empty one.
pu_bool record(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *r = static_cast<recorder *>(user);
    if (context->type == PCRAWLER_FS_EVENT_IDLE) {
        ++r->idles;
        return true;
    }
    std::lock_guard<std::mutex> guard(r->lock);
    r->events.emplace_back(context->type, context->path ? context->path : "");
    return true;
}

class FsSyncTest : public ::testing::Test {
protected:
    // Builds everything the synchroniser points to before creating it: database, URL base,
    // populators, folders and cache. The two list files are loaded last.
    void SetUp() override {
        db_ = open_content_db(dir_.file("cds.db"));
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base_));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*"));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, common));
        temp_ = dir_.file("tmp");
        ASSERT_EQ(mkdir(temp_.c_str(), 0755), 0);
        root_ = dir_.file("share") + "/";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        // Parents come before their children, since mkdir makes a single level.
        for (const char *d : {"a", "a/b", "a/x", "a/y", "c", "d"}) {
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
        }
        folders_ = dir_.file("sync_dirs.txt");
        types_ = dir_.file("sync_types.txt");
        // Each test starts with nothing shared and three extensions. Two of them belong to one
        // MIME type, which shows whether entries are kept per extension or per type.
        ASSERT_TRUE(pu_testing::write_file(folders_, ""));
        ASSERT_TRUE(pu_testing::write_file(types_, "audio/mpeg,mp3\nimage/jpeg,jpg,jpeg\n"));
        store_ = open_store(dir_.file("cache.db"));
        ASSERT_NE(store_, nullptr);
        ASSERT_TRUE(pmsd_cacher_init(&cacher_));
        // Remembers that the cacher needs freeing, as an assertion may end SetUp at any step and
        // TearDown still runs.
        cacher_ready_ = true;
        pmsd_cacher_set_db(&cacher_, store_);
        ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher_, dir_.file("cache").c_str()));
        ASSERT_TRUE(pmsd_cacher_set_temp_dir(&cacher_, dir_.file("cache_temp").c_str()));
        ASSERT_TRUE(pmsd_cacher_prepare(&cacher_));
        sync_ = fs_sync_create(nullptr, db_, nullptr, &manager_, temp_.c_str(), &cacher_, "Folders",
                               nullptr, nullptr);
        ASSERT_NE(sync_, nullptr);
        // A view into the same object, used to check state the public operations do not report. It
        // ends with sync_ and is not freed by itself.
        s_ = fs_sync_impl_of(sync_);
        // The files loaded here are also the ones that later changes rewrite, which is why the
        // tests read them back after sharing or changing types.
        ASSERT_TRUE(sync_->ops.load_shared_file_type_list(sync_, types_.c_str()));
        ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    }
    // The synchroniser goes first because it was given the database, the manager and the cacher.
    // The cacher goes before the store it was set to use.
    void TearDown() override {
        if (sync_ != nullptr) sync_->ops.free(sync_);
        if (cacher_ready_) pmsd_cacher_free(&cacher_);
        if (store_ != nullptr) prdb_free(store_);
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        pcdsrdb_free(db_);
    }
    std::string p(const std::string &relative) { return root_ + relative; }
    std::vector<std::string> shared() {
        pu_str_array out;
        pu_str_array_init(&out);
        EXPECT_TRUE(sync_->ops.get_sync_dir_list(sync_, &out, nullptr));
        auto result = strings(&out);
        pu_str_array_free(&out);
        return result;
    }
    // The classes come in a second array parallel to the folders: position i belongs to folder i.
    // shared() passes null there to leave them out.
    std::vector<uint32_t> classes() {
        pu_str_array out;
        pu_str_array_init(&out);
        pu_uint32_array cls;
        pu_uint32_array_init(&cls);
        EXPECT_TRUE(sync_->ops.get_sync_dir_list(sync_, &out, &cls));
        std::vector<uint32_t> result;
        for (uint32_t i = 0; i < pu_array_count(&cls); ++i) {
            result.push_back(pu_uint32_array_get_pos(&cls, i));
        }
        pu_str_array_free(&out);
        pu_array_free(&cls);
        return result;
    }
    // Folds the outcome into one string: "ok", the vendor code if one was set, or "failed" without
    // a code. Class 7 is the default, and it is also what a list line without a class stands for.
    std::string share(const std::string &path, uint32_t cls = 7, bool persistent = false) {
        const char *error = nullptr;
        const bool ok = sync_->ops.share_folder(sync_, path.c_str(), persistent, cls, &error);
        return ok ? "ok" : error != nullptr ? error : "failed";
    }
    std::string unshare(const std::string &path, bool erase_force = false) {
        const char *error = nullptr;
        const bool ok = sync_->ops.unshare_folder(sync_, path.c_str(), erase_force, &error);
        return ok ? "ok" : error != nullptr ? error : "failed";
    }
    std::string set_shared(const std::string &path, uint32_t cls) {
        const char *error = nullptr;
        const bool ok = sync_->ops.set_shared_folder(sync_, path.c_str(), cls, &error);
        return ok ? "ok" : error != nullptr ? error : "failed";
    }
    // Reads the queue directly, without a lock. The tests that use it never start the
    // synchroniser, so nothing else is changing it.
    std::vector<std::string> pending() { return strings(&s_->pending_folders); }
    // Shows MIME types, a bar, then extensions, with entry n on the left belonging to entry n on
    // the right. The strings are built from data and length and need no terminator.
    std::string types() {
        pu_uchar_array ext, mime;
        pu_uchar_array_init(&ext);
        pu_uchar_array_init(&mime);
        EXPECT_TRUE(sync_->ops.get_shared_file_type_list(sync_, &ext, &mime));
        std::string out = std::string(static_cast<const char *>(mime.data), mime.used) + " | " +
                          std::string(static_cast<const char *>(ext.data), ext.used);
        pu_array_free(&ext);
        pu_array_free(&mime);
        return out;
    }

    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    std::string temp_, root_, folders_, types_;
    prdb *store_ = nullptr;
    pmsd_cacher cacher_{};
    bool cacher_ready_ = false;
    fs_sync *sync_ = nullptr;
    fs_sync_impl *s_ = nullptr;
};

TEST_F(FsSyncTest, LoadsTheFolderListWithClassesAndSkipsBlankLines) {
    // One file mixes the accepted forms: with and without a class, with and without a trailing
    // slash, both line endings, and lines that are empty or hold only spaces.
    ASSERT_TRUE(pu_testing::write_file(
        folders_, p("a") + ",2\r\n\r\n   \n" + p("c") + "\r\n" + p("d/") + ",5\r\n"));
    ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_EQ(shared(), (std::vector<std::string>{p("a/"), p("c/"), p("d/")}));
    // The folder c has no class in the file and gets 7.
    EXPECT_EQ(classes(), (std::vector<uint32_t>{2, 7, 5}));
    // Loading a list asks for a full synchronisation, which is how folders that vanished from the
    // file come to be erased.
    EXPECT_TRUE(s_->sync_all);

    // One overlong line makes the load fail although the line before it is good. A missing file is
    // a failure too, unlike a missing pattern or command file.
    ASSERT_TRUE(pu_testing::write_file(folders_, p("a") + "\n" + std::string(300, 'x') + "\n"));
    EXPECT_FALSE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_FALSE(sync_->ops.load_sync_dir_list(sync_, dir_.file("none.txt").c_str()));
}

TEST_F(FsSyncTest, SharingNestsAbsorbsAndWritesTheList) {
    EXPECT_EQ(share(p("a/b")), "ok");
    EXPECT_EQ(share(p("c/"), 2, true), "ok");
    // The slash is added to a/b before it is stored. A class is written only when it differs from
    // 7, and the persistent flag does not appear in the file.
    EXPECT_EQ(pu_testing::read_file(folders_), p("a/b/") + "\r\n" + p("c/") + ",2\r\n");
    EXPECT_EQ(share(p("a/b/")), "811");
    EXPECT_EQ(share(p("c/")), "811");
    // a/b/ leaves the list because a/ now covers it. The new share is appended, so c/ moves to the
    // front.
    EXPECT_EQ(share(p("a/")), "ok") << "a folder around a share takes its place";
    EXPECT_EQ(shared(), (std::vector<std::string>{p("c/"), p("a/")}));
    EXPECT_EQ(share(p("a/b/")), "811") << "inside a shared folder";
    // The queue still holds the absorbed a/b/: absorbing a share changes the list but withdraws no
    // request already made.
    EXPECT_EQ(pending(), (std::vector<std::string>{p("a/b/"), p("c/"), p("a/")}));
    EXPECT_EQ(strings(&s_->persistent_folders), (std::vector<std::string>{p("c/")}));

    // Only existing directories spelt plainly can be shared.
    ASSERT_TRUE(pu_testing::write_file(p("d/file.mp3"), "x"));
    // In turn: a path that does not exist, a plain file, a parent step, a dot step, a double
    // slash, a relative path and an empty one. None yields a vendor code, and none may alter the
    // list.
    for (const std::string &bad : {p("missing/"), p("d/file.mp3"), p("d/../c/"), p("d/./"),
                                   root_ + "/d/", std::string("relative/"), std::string("")}) {
        EXPECT_EQ(share(bad), "failed") << bad;
    }
    EXPECT_EQ(shared(), (std::vector<std::string>{p("c/"), p("a/")}));

    // What was written reads back the same.
    ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_EQ(shared(), (std::vector<std::string>{p("c/"), p("a/")}));
    EXPECT_EQ(classes(), (std::vector<uint32_t>{2, 7}));
}

TEST_F(FsSyncTest, FoldersWithCommasAndLineBreaksRoundTripThroughTheFile) {
    // Commas, line breaks and backslashes could be mistaken for the file's own syntax. Class 4
    // forces a class field onto every line, so a comma in a name has to be told from the one
    // before the class.
    for (const char *name : {"ends,", "a,b", "new\nline", "back\\slash"}) {
        ASSERT_EQ(mkdir(p(name).c_str(), 0755), 0);
        EXPECT_EQ(share(p(name), 4), "ok") << name;
    }
    const std::vector<std::string> before = shared();
    ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_EQ(shared(), before);
    EXPECT_EQ(classes(), (std::vector<uint32_t>{4, 4, 4, 4}));
}

TEST_F(FsSyncTest, AFailedRewriteChangesNeitherMemoryNorFile) {
    ASSERT_EQ(share(p("a/x/")), "ok");
    ASSERT_EQ(share(p("a/y/")), "ok");
    const std::string file = pu_testing::read_file(folders_);
    const std::vector<std::string> before = shared();
    // The lists are rewritten by way of this folder, so removing it makes each rewrite fail while
    // the list files themselves stay intact.
    ASSERT_EQ(rmdir(temp_.c_str()), 0);  // rewrites now fail
    // This share would absorb a/x/ and a/y/. If memory were changed before the file was written,
    // both would be lost here.
    EXPECT_EQ(share(p("a/")), "failed");
    EXPECT_EQ(shared(), before) << "the absorbed shares are kept";
    EXPECT_EQ(unshare(p("a/x/")), "failed");
    EXPECT_EQ(shared(), before);
    EXPECT_EQ(set_shared(p("a/x/"), 1), "failed");
    EXPECT_EQ(shared(), before);
    EXPECT_EQ(pu_testing::read_file(folders_), file);
    bool changed = true;
    pu_bool c = false;
    // The type list is rewritten through the same folder. The refused extension must appear
    // neither in the list nor in the change flag.
    EXPECT_FALSE(sync_->ops.set_shared_file_type_list(sync_, "mp4", "video/mp4", &c));
    changed = c;
    EXPECT_FALSE(changed);
    EXPECT_EQ(types(), "audio/mpeg,image/jpeg,image/jpeg | mp3,jpg,jpeg");
}

TEST_F(FsSyncTest, UnshareSetAndShareForceFolders) {
    ASSERT_EQ(share(p("a/")), "ok");
    // 810 is the answer for a folder that is not shared, both when unsharing and when changing its
    // class.
    EXPECT_EQ(unshare(p("c/")), "810");
    EXPECT_EQ(set_shared(p("c/"), 2), "810");
    // A share-force folder has to lie in a shared one. The missing slash is accepted here as it is
    // when sharing.
    EXPECT_TRUE(sync_->ops.set_share_force(sync_, p("a/x").c_str(), true));
    EXPECT_FALSE(sync_->ops.set_share_force(sync_, p("c/").c_str(), true)) << "not shared";
    // A forced folder is refused both operations, each with a code of its own: 801 for unsharing
    // and 820 for setting the class.
    EXPECT_EQ(unshare(p("a/x/")), "801");
    EXPECT_EQ(set_shared(p("a/x/"), 2), "820");

    // Only the share around it goes. The forced a/x/ had no entry of its own before and now gets
    // one, in memory and in the file.
    EXPECT_EQ(unshare(p("a/")), "ok");
    EXPECT_EQ(shared(), (std::vector<std::string>{p("a/x/")})) << "the share-force folder stays";
    EXPECT_EQ(pu_testing::read_file(folders_), p("a/x/") + "\r\n");

    // With the force lifted the same call that gave 820 succeeds, and class 2 reaches the file.
    EXPECT_TRUE(sync_->ops.set_share_force(sync_, p("a/x/").c_str(), false));
    EXPECT_EQ(set_shared(p("a/x/"), 2), "ok");
    EXPECT_EQ(classes(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(pu_testing::read_file(folders_), p("a/x/") + ",2\r\n");
}

TEST_F(FsSyncTest, ShareForceReplacesDescendantsAndAbsorbsShares) {
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_TRUE(sync_->ops.set_share_force(sync_, p("a/x/").c_str(), true));
    ASSERT_TRUE(sync_->ops.set_share_force(sync_, p("a/y/").c_str(), true));
    // The forced ancestor takes the place of its two forced descendants, so the list never holds a
    // folder together with one inside it.
    EXPECT_TRUE(sync_->ops.set_share_force(sync_, p("a/").c_str(), true));
    EXPECT_EQ(strings(&s_->force_folders), (std::vector<std::string>{p("a/")}));
    // This succeeds without adding an entry, because a/ already covers the folder.
    EXPECT_TRUE(sync_->ops.set_share_force(sync_, p("a/b/").c_str(), true)) << "ancestor forced";
    EXPECT_EQ(strings(&s_->force_folders), (std::vector<std::string>{p("a/")}));

    ASSERT_TRUE(sync_->ops.set_share_force(sync_, p("a/").c_str(), false));
    ASSERT_EQ(share(p("d/")), "ok");
    // Unlike set_share_force, this call also shares a folder that no share covers, here c/, and
    // appends it to the list.
    EXPECT_TRUE(fs_sync_add_forced_folder(sync_, p("c/").c_str(), 4));
    EXPECT_EQ(shared(), (std::vector<std::string>{p("a/"), p("d/"), p("c/")}));
    EXPECT_FALSE(fs_sync_add_forced_folder(sync_, p("c/").c_str(), 4)) << "forced already";
    // a/ is shared and covers this folder, so the call succeeds without adding a share.
    EXPECT_TRUE(fs_sync_add_forced_folder(sync_, p("a/b/").c_str(), 7)) << "inside a share";
    EXPECT_EQ(shared(), (std::vector<std::string>{p("a/"), p("d/"), p("c/")}));
}

TEST_F(FsSyncTest, RequestsQueueTheSharedFolderAndTheFirstFlagWins) {
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_EQ(share(p("c/")), "ok");
    // Sharing queues the folders as well. Emptying the queue first means that later checks see
    // only the requests made here.
    ASSERT_TRUE(sync_->ops.process_pending(sync_));
    EXPECT_TRUE(pending().empty());
    const char *error = nullptr;
    EXPECT_FALSE(sync_->ops.sync_directory3(sync_, p("d/").c_str(), false, &error));
    EXPECT_STREQ(error, "810");
    // The path below c/ does not exist; a request only needs a shared folder above it, and that
    // folder is queued. Success also resets the code left over from the refused request.
    EXPECT_TRUE(sync_->ops.sync_directory3(sync_, p("c/deep/file").c_str(), true, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(sync_->ops.sync_directory2(sync_, p("a/b").c_str(), false));
    EXPECT_TRUE(sync_->ops.sync_directory(sync_, p("c/").c_str()));
    // Three requests leave two entries: c/ is asked for twice and queued once, at its first place.
    EXPECT_EQ(pending(), (std::vector<std::string>{p("c/"), p("a/")}));
    // The first request set the flag, and the later ones with false do not clear it. Processing
    // the queue does.
    EXPECT_TRUE(s_->categorize_only);
    EXPECT_TRUE(sync_->ops.process_pending(sync_));
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(s_->categorize_only);

    // A finished thumbnail queues the shared folder that holds the video.
    fs_sync_thumbnailer_event_listener(&s_->thumbnailer, p("c/deep/clip.mp4").c_str(), sync_);
    // No shared folder holds this clip, so its thumbnail queues nothing.
    fs_sync_thumbnailer_event_listener(&s_->thumbnailer, p("d/clip.mp4").c_str(), sync_);
    EXPECT_EQ(pending(), (std::vector<std::string>{p("c/")}));
    EXPECT_TRUE(sync_->ops.process_pending(sync_));

    s_->sync_all = false;
    // A null path and an empty one both ask for everything, which sets sync_all and queues no
    // single folder. The flag of the first request wins here too.
    EXPECT_TRUE(sync_->ops.sync_directory2(sync_, nullptr, true));
    EXPECT_TRUE(sync_->ops.sync_directory2(sync_, "", false));
    EXPECT_TRUE(s_->sync_all);
    EXPECT_TRUE(s_->categorize_only);
}

TEST_F(FsSyncTest, FileTypesChangeResetAndReportNewMimeTypes) {
    pu_bool changed = true;
    // Three extensions against two MIME types cannot be paired, so the whole call is refused and
    // not even the first two pairs are added.
    EXPECT_FALSE(sync_->ops.set_shared_file_type_list(sync_, "mp4,m4v,mov", "video/mp4,video/mp4",
                                                      &changed));
    EXPECT_EQ(types(), "audio/mpeg,image/jpeg,image/jpeg | mp3,jpg,jpeg");
    // The extension is stored in lower case. The flag speaks of MIME types and not of extensions:
    // image/jpeg was known already, so it stays false although the list grew.
    EXPECT_TRUE(sync_->ops.set_shared_file_type_list(sync_, "JPE", "image/jpeg", &changed));
    EXPECT_FALSE(changed) << "no new MIME type";
    EXPECT_TRUE(
        sync_->ops.set_shared_file_type_list(sync_, "mp4,m4v", "video/mp4,video/mp4", &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(types(),
              "audio/mpeg,image/jpeg,image/jpeg,image/jpeg,video/mp4,video/mp4 | "
              "mp3,jpg,jpeg,jpe,mp4,m4v");
    // The file has one line per MIME type, with all its extensions behind it, whereas the list in
    // memory repeats the type for each extension.
    EXPECT_EQ(pu_testing::read_file(types_),
              "audio/mpeg,mp3\nimage/jpeg,jpg,jpeg,jpe\nvideo/mp4,mp4,m4v\n");
    pu_str_array mimes;
    pu_str_array_init(&mimes);
    EXPECT_TRUE(sync_->ops.get_shared_mime_types(sync_, &mimes));
    // Six pairs give three types, as duplicates are dropped.
    EXPECT_EQ(strings(&mimes), (std::vector<std::string>{"audio/mpeg", "image/jpeg", "video/mp4"}));
    pu_str_array_free(&mimes);

    // Extensions are compared without regard to case. All four image entries must go for
    // image/jpeg to vanish and the flag to be set, and jpe was the fourth.
    EXPECT_TRUE(sync_->ops.remove_shared_file_type_list(sync_, "jpg,JPEG,jpe", &changed));
    EXPECT_TRUE(changed);
    // Here an extension goes only together with its MIME type. m4v matches and is removed; mp3 is
    // listed as audio/mpeg and stays. The type video/mp4 is still served by mp4, so the flag is
    // false.
    EXPECT_TRUE(sync_->ops.remove_shared_file_type_list2(sync_, "m4v,mp3", "video/mp4,video/mp4",
                                                         &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(types(), "audio/mpeg,video/mp4 | mp3,mp4");
    EXPECT_EQ(pu_testing::read_file(types_), "audio/mpeg,mp3\nvideo/mp4,mp4\n");

    // Brings back the types loaded in SetUp. The flag is set because image/jpeg returns and
    // video/mp4 leaves.
    EXPECT_TRUE(sync_->ops.reset_shared_file_type_list(sync_, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(pu_testing::read_file(types_), "audio/mpeg,mp3\nimage/jpeg,jpg,jpeg\n");
    EXPECT_EQ(types(), "audio/mpeg,image/jpeg,image/jpeg | mp3,jpg,jpeg");

    // Cleared by hand, as the changes above may have set it and would hide what the second reset
    // does.
    s_->sync_all = false;
    EXPECT_TRUE(sync_->ops.reset_shared_file_type_list(sync_, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(s_->sync_all) << "an unchanged list triggers no full synchronisation";
}

TEST_F(FsSyncTest, IgnorePatternsAndTheThumbnailCommandFile) {
    // The file is optional: if it is missing, loading succeeds without patterns.
    EXPECT_TRUE(sync_->ops.load_ignore_patterns(sync_, dir_.file("none").c_str()));
    const std::string patterns = dir_.file("ignore.txt");
    ASSERT_TRUE(pu_testing::write_file(patterns, "\\.tmp$\n\n/private/\n"));
    EXPECT_TRUE(sync_->ops.load_ignore_patterns(sync_, patterns.c_str()));
    // The blank line between the two patterns is skipped and does not become a pattern that
    // matches everything.
    EXPECT_EQ(dms_regex_list_count(&s_->ignore_patterns), 2u);
    EXPECT_TRUE(pcrawler_fs_filter_object(&s_->crawler, PCRAWLER_FS_FILTER_CREATE,
                                          p("a/song.mp3").c_str(), nullptr));
    // A false result means the object is left out. The pattern is in lower case and still matches
    // .TMP.
    EXPECT_FALSE(pcrawler_fs_filter_object(&s_->crawler, PCRAWLER_FS_FILTER_CREATE,
                                           p("a/song.TMP").c_str(), nullptr));
    // Patterns are applied to the whole path, so a folder name can exclude everything below it.
    EXPECT_FALSE(pcrawler_fs_filter_object(&s_->crawler, PCRAWLER_FS_FILTER_CREATE,
                                           p("a/private/x.mp3").c_str(), nullptr));
    // A pattern that does not compile is an error, unlike a file that is not there.
    ASSERT_TRUE(pu_testing::write_file(patterns, "(unclosed\n"));
    EXPECT_FALSE(sync_->ops.load_ignore_patterns(sync_, patterns.c_str()));

    EXPECT_TRUE(sync_->ops.load_thumbnailer_command(sync_, dir_.file("none").c_str()));
    EXPECT_EQ(pu_array_count(&s_->thumbnailer.command.list), 0u);
    const std::string command = dir_.file("thumbnail.txt");
    ASSERT_TRUE(pu_testing::write_file(command, "/usr/bin/ffmpeg\n-i\n[[IN]]\n[[OUT]]\n"));
    // The file names a program to run, so one that everybody may write is not used. The load still
    // returns true, and only the empty command shows the refusal.
    ASSERT_EQ(chmod(command.c_str(), 0666), 0);
    EXPECT_TRUE(sync_->ops.load_thumbnailer_command(sync_, command.c_str()))
        << "a file that others may change leaves thumbnails off";
    EXPECT_EQ(pu_array_count(&s_->thumbnailer.command.list), 0u);
    ASSERT_EQ(chmod(command.c_str(), 0644), 0);
    EXPECT_TRUE(sync_->ops.load_thumbnailer_command(sync_, command.c_str()));
    // Each line becomes one argument, and the two placeholders are stored as they stand, to be
    // filled in for each video.
    EXPECT_EQ(strings(&s_->thumbnailer.command),
              (std::vector<std::string>{"/usr/bin/ffmpeg", "-i", "[[IN]]", "[[OUT]]"}));
}

TEST(FsSyncSchedule, DueTimesByIntervalAndByTheCalendar) {
    // The value is copied because the pointer from getenv may no longer hold after setenv. The
    // zone belongs to the whole process and is put back at the end.
    const char *old = getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // Berlin moves its clocks on 29 March and 25 October 2026, the two nights the expectations
    // below cross.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto local = [](int y, int mo, int d, int h, int mi) {
        struct tm cal {};
        cal.tm_year = y - 1900;
        cal.tm_mon = mo - 1;
        cal.tm_mday = d;
        cal.tm_hour = h;
        cal.tm_min = mi;
        // Lets mktime decide whether summer time applies on that day. A fixed value would shift
        // half of the expected times by an hour.
        cal.tm_isdst = -1;
        return static_cast<int32_t>(mktime(&cal));
    };
    fs_sync_impl s{};
    s.interval = 3600;
    // Without a first time the next run is simply one interval from now.
    const int32_t now = local(2026, 3, 28, 12, 0);
    EXPECT_EQ(fs_sync_next_due(&s, now), now + 3600);
    s.first_time = now - 5400;
    s.interval = 3600;
    // The first time lies 5400 s back. Steps of 3600 s lead to 1800 s ago and then to 1800 s
    // ahead, the first one after now.
    EXPECT_EQ(fs_sync_next_due(&s, now), now + 1800) << "moved on by whole intervals";

    // 03:30 every day: before, after and across the change to summer time, and late.
    s.interval = 86400;
    s.first_time = local(2026, 3, 27, 3, 30);
    EXPECT_EQ(fs_sync_next_due(&s, local(2026, 3, 27, 1, 0)), s.first_time);
    // At the due time itself the answer is the next day, so a run cannot be scheduled again for
    // the same moment.
    EXPECT_EQ(fs_sync_next_due(&s, local(2026, 3, 28, 3, 30)), local(2026, 3, 29, 3, 30));
    // The night loses an hour, so only 23 hours lie between the two runs. Adding 86400 s would
    // give 04:30.
    EXPECT_EQ(local(2026, 3, 29, 3, 30) - local(2026, 3, 28, 3, 30), 23 * 3600);
    EXPECT_EQ(fs_sync_next_due(&s, local(2026, 3, 28, 3, 45)), local(2026, 3, 29, 3, 30))
        << "a late run does not move the time of day";
    // The opposite change: the night has an extra hour, so 03:30 is 24.5 hours away, and counting
    // in seconds would give 02:30.
    EXPECT_EQ(fs_sync_next_due(&s, local(2026, 10, 24, 4, 0)), local(2026, 10, 25, 3, 30));

    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // A variable that was not set before is removed again, not left behind with an empty
        // value.
        unsetenv("TZ");
    }
    tzset();
}

// Adds a recording listener before anything starts, so no event of the first run is missed. The
// base class stops and frees the synchroniser in TearDown, while rec_ still exists.
class FsSyncRunTest : public FsSyncTest {
protected:
    void SetUp() override {
        FsSyncTest::SetUp();
        ASSERT_TRUE(pcrawler_fs_add_event_listener(fs_sync_get_crawler(sync_), record, &rec_));
    }
    // Looks through everything recorded so far, so an event from before the call counts too. Clear
    // the list first when a repeat is awaited. The lock is released before each sleep to let the
    // listener add events.
    bool wait_for(int type, const std::string &path) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> guard(rec_.lock);
                for (const auto &e : rec_.events) {
                    if (e.first == type && e.second == path) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for an idle event newer than the call; earlier ones do not count. It therefore relies
    // on the crawler reporting idle again.
    bool wait_idle() {
        const int seen = rec_.idles;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rec_.idles == seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rec_.idles != seen;
    }
    // Waits (at most 20 s) until the crawler's top folders are the given ones (sorted).
    bool top_folders_become(const std::vector<std::string> &want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (top_folders() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sorted, so that the comparison does not depend on the order in which the crawler returns the
    // folders. Expected lists have to be sorted as well.
    std::vector<std::string> top_folders() {
        pu_str_array out;
        pu_str_array_init(&out);
        EXPECT_TRUE(pcrawler_fs_get_top_folders(fs_sync_get_crawler(sync_), &out));
        auto result = strings(&out);
        pu_str_array_free(&out);
        std::sort(result.begin(), result.end());
        return result;
    }
    recorder rec_;
};

TEST_F(FsSyncRunTest, StartCrawlsEverySharedFolderAndDropsOldOnes) {
    ASSERT_TRUE(pu_testing::write_file(p("a/song.mp3"), std::string(2048, 'm')));
    // The extension is a shared one, so only the ignore pattern can keep this file out.
    ASSERT_TRUE(pu_testing::write_file(p("a/skip.tmp.mp3"), std::string(2048, 'm')));
    ASSERT_TRUE(pu_testing::write_file(p("c/photo.jpg"), std::string(2048, 'j')));
    const std::string patterns = dir_.file("ignore.txt");
    ASSERT_TRUE(pu_testing::write_file(patterns, "\\.tmp\\.\n"));
    ASSERT_TRUE(sync_->ops.load_ignore_patterns(sync_, patterns.c_str()));
    ASSERT_EQ(share(p("a/")), "ok");
    ASSERT_EQ(share(p("c/")), "ok");
    ASSERT_TRUE(sync_->ops.start(sync_));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_END, p("a/")));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_END, p("c/")));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/song.mp3")));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("c/photo.jpg")));
    // The check below is for an event that must not come, which means something only once the
    // crawler has finished its work.
    ASSERT_TRUE(wait_idle());
    {
        std::lock_guard<std::mutex> guard(rec_.lock);
        for (const auto &e : rec_.events) EXPECT_NE(e.second, p("a/skip.tmp.mp3"));
    }
    EXPECT_TRUE(top_folders_become({p("a/"), p("c/")}));

    // A folder dropped from the list behind the synchroniser's back goes at the next full run.
    ASSERT_TRUE(pu_testing::write_file(folders_, p("a/") + "\r\n"));
    // The file was changed directly and not through unshare, so nothing erased the container of c/
    // yet. The reload sets the full synchronisation that does.
    ASSERT_TRUE(sync_->ops.load_sync_dir_list(sync_, folders_.c_str()));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_DESTROYED, p("c/")));
    EXPECT_TRUE(top_folders_become({p("a/")}));

    // A new file shows after a request for the folder it lies in.
    ASSERT_TRUE(pu_testing::write_file(p("a/b/new.mp3"), std::string(2048, 'n')));
    {
        std::lock_guard<std::mutex> guard(rec_.lock);
        // The first run already recorded an END for a/. Without clearing, the wait below would be
        // met at once by that old event.
        rec_.events.clear();
    }
    // The request names a/b/, but the run covers the shared folder around it, hence the END for
    // a/.
    ASSERT_TRUE(sync_->ops.sync_directory(sync_, p("a/b/").c_str()));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, p("a/b/new.mp3")));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_END, p("a/")));

    // Unsharing erases the folder's container.
    EXPECT_EQ(unshare(p("a/")), "ok");
    EXPECT_TRUE(top_folders_become({}));
    sync_->ops.stop(sync_);
    EXPECT_FALSE(fs_sync_is_started(s_));
}

TEST_F(FsSyncRunTest, AVideoFoundByTheRunGetsAThumbnail) {
    // Replaces the types of SetUp, which contain no video, so that the clip is picked up at all.
    ASSERT_TRUE(pu_testing::write_file(types_, "video/mp4,mp4\n"));
    ASSERT_TRUE(sync_->ops.load_shared_file_type_list(sync_, types_.c_str()));
    const std::string program = dir_.file("grab.sh");
    ASSERT_TRUE(
        pu_testing::write_file(program, "#!/bin/sh\nprintf 'picture of %s' \"$1\" > \"$2\"\n"));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string command = dir_.file("thumbnail.txt");
    ASSERT_TRUE(pu_testing::write_file(command, program + "\n[[IN]]\n[[OUT]]\n"));
    ASSERT_TRUE(sync_->ops.load_thumbnailer_command(sync_, command.c_str()));
    const std::string clip = p("a/clip.mp4");
    ASSERT_TRUE(pu_testing::write_file(clip, std::string(4096, 'v')));
    ASSERT_EQ(share(p("a/")), "ok");
    // Passes the crawler's events on to the synchroniser's own listener, with the synchroniser as
    // user pointer. The lambda captures nothing, since it has to convert to a plain function
    // pointer. It is added before start, so the clip's event cannot slip by.
    ASSERT_TRUE(pcrawler_fs_add_event_listener(
        fs_sync_get_crawler(sync_),
        [](pcrawler_fs_cds_context *context, pav_didl_object *parent, void *user) -> pu_bool {
            auto *sync = static_cast<fs_sync *>(user);
            return sync->ops.get_event_listener(sync)(context, parent, sync);
        },
        sync_));
    ASSERT_TRUE(sync_->ops.start(sync_));
    EXPECT_TRUE(wait_for(PCRAWLER_FS_EVENT_ADDED, clip));
    std::string picture;
    // The program runs apart from the crawl, so the picture may come after the ADDED event and is
    // polled for, at most 20 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (picture.empty() && std::chrono::steady_clock::now() < until) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // The lookup yields the path of the cached file and not its content. An empty read counts
        // as not ready and leads to another round.
        if (pmsd_cacher_lookup(&cacher_, clip.c_str(), "H0.jpg", &out)) {
            picture = pu_testing::read_file(pu_uchar_array_str(&out));
        }
        pu_array_free(&out);
        if (picture.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(picture, "picture of " + clip);
    sync_->ops.stop(sync_);
}

}  // namespace
