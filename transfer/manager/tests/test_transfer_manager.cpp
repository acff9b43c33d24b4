// The transfer manager's local batches on a content database and real folders: copies beside
// existing names, the same parent, same-volume moves that keep the inode and drop the source
// object, a copy into itself, cancel in the middle of a batch, the cloned tags, find-by-path of
// a name with a quote, refused preparations; and the task build's rating and res rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/recorder/dmspu_cdsrdb.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"

namespace {

using pu_testing::file_exists;
using pu_testing::read_file;
using pu_testing::write_file;
using transfer_test::didl;

// Escapes what must not stand in a double-quoted attribute: a"b.ts becomes a&quot;b.ts. A
// greater-than sign and an apostrophe are allowed there and stay as they are.
std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "&quot;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// An empty size leaves the size attribute out altogether, which is how the tests get an item of
// unknown size. The file path is escaped, as one of the files has a quote in its name.
std::string item(const std::string &id, const std::string &parent, const std::string &title,
                 const std::string &file, const std::string &size = "") {
    return didl("item", id, parent, title, "object.item.videoItem",
                " pemra:file=\"" + xml_escape(file) + "\"",
                "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO\"" +
                    (size.empty() ? "" : " size=\"" + size + "\"") + ">http://[[IP]]:[[PORT]]/" +
                    id + "</res>");
}

// Adds the trailing slash itself, so callers pass the path without one. The path goes in unescaped
// and must therefore be free of XML's special characters.
std::string folder(const std::string &id, const std::string &parent, const std::string &path) {
    return didl("container", id, parent, "f", "object.container.storageFolder",
                " pemra:file=\"" + path + "/\"");
}

// Holds copies of the strings, so the calls can be compared after the callback has returned.
struct update_call {
    std::string id, current, value;
};

// SetUp lays out the files and the list of objects but leaves the database to start(). A test can
// thus change both first, as CancelInTheSecondOfFive does, and then choose the back end.
class TransferManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents come before children, since mkdir makes one level only. Here root has no
        // trailing slash, so the paths begin with one.
        for (const char *d : {"/share", "/share/rec", "/share/recordings", "/share/rec/inner"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        // This content is long and patterned while the files in recordings hold a few letters, so
        // an overwritten or mixed-up file shows at once.
        ASSERT_TRUE(write_file(p("/share/rec/rec.ts"), data(300000, 1)));
        ASSERT_TRUE(write_file(p("/share/recordings/rec.ts"), "old"));
        ASSERT_TRUE(write_file(p("/share/recordings/rec(1).ts"), "old1"));
        ASSERT_TRUE(write_file(p("/share/rec/a\"b.ts"), "quoted"));
        ASSERT_TRUE(write_file(p("/share/rec/nosize.ts"), "n"));
        // The tree is FS-Folder, then FS-1 for the share, then FS-rec and FS-recordings, with
        // FS-inner and the three items below FS-rec. The tests name their sources and targets by
        // these ids.
        objects = {didl("container", "FS-Folder", "0", "Folders", "object.container.storageFolder"),
                   folder("FS-1", "FS-Folder", p("/share")),
                   folder("FS-rec", "FS-1", p("/share/rec")),
                   folder("FS-recordings", "FS-1", p("/share/recordings")),
                   folder("FS-inner", "FS-rec", p("/share/rec/inner")),
                   item("I1", "FS-rec", "rec", p("/share/rec/rec.ts"), "300000"),
                   item("IQ", "FS-rec", "ab", p("/share/rec/a\"b.ts"), "6"),
                   item("IN", "FS-rec", "nosize", p("/share/rec/nosize.ts"))};
    }
    void start(bool newer_back_end = false) {
        db = transfer_test::make_cds(dir.file("cds.db"), objects, newer_back_end);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(transfer_manager_init(&m, nullptr, nullptr, nullptr));
        transfer_manager_set_cds(&m, db);
        // This synchroniser only notes which folders it is asked for and gets no database, so
        // changes to the objects come from the manager.
        transfer_manager_set_sync(&m, &sync.base);
        transfer_manager_set_metadata_updater(&m, on_update, this);
        ASSERT_TRUE(transfer_manager_start(&m));
        // Set only when the manager is fully up; otherwise TearDown leaves it alone.
        started = true;
    }
    void TearDown() override {
        if (started) transfer_manager_free(&m);
        pcdsrdb_free(db);
    }
    // The same length and seed give the same bytes, so a test can recompute the expected content
    // instead of keeping it. With seed 1 the first values are 1 >> 2 = 0, 32 >> 2 = 8 and 63 >> 2
    // = 15.
    static std::string data(size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31u + seed) >> 2);
        return s;
    }
    std::string p(const std::string &rel) { return root + rel; }
    // A static function, as the manager takes a plain function pointer; the fixture comes back
    // through context. The lock is needed because the manager may call from its batch thread while
    // the test reads updates.
    static pu_bool on_update(void *context, const char *id, const char *current,
                             const char *value) {
        auto *t = static_cast<TransferManagerTest *>(context);
        std::lock_guard<std::mutex> g(t->lock);
        t->updates.push_back({id, current, value});
        return true;
    }
    // Runs the prepared batch to its end and returns the tasks.
    std::vector<transfer_task> run() {
        EXPECT_TRUE(transfer_manager_start_thread(&m, false));
        transfer_manager_wait(&m);
        return tasks();
    }
    // Takes a snapshot of the tasks, also in the middle of a batch, as the polling loops do. Each
    // task is copied once, and that copy is put into both v and copies, which share its pointers.
    // The fixture frees them through copies, so callers must not free what they get.
    std::vector<transfer_task> tasks() {
        pu_array out;
        transfer_task_array_init(&out);
        EXPECT_TRUE(transfer_manager_get_tasks(&m, &out));
        std::vector<transfer_task> v;
        for (uint32_t i = 0; i < pu_array_count(&out); ++i) {
            const auto *t = static_cast<transfer_task *>(pu_array_get_pos(&out, i));
            transfer_task c;
            transfer_task_copy(t, &c);
            v.push_back(c);
            copies.push_back(c);
        }
        transfer_task_array_free(&out);
        return v;
    }
    bool object_exists(const char *id) {
        pu_array objs;
        pu_array_init(&objs, sizeof(pav_didl_object));
        pav_didl_object *o = nullptr;
        const bool ok = dmspu_cdsrdb_browse_metadata(db, id, nullptr, &o, &objs);
        // Freed whether or not the browse succeeded; only the result is kept.
        pav_didl_object_array_free_object(&objs);
        return ok;
    }

    // dir has to stay before root, as members are initialised in the order of declaration and root
    // takes its value from dir.
    pu_testing::scratch_dir dir;
    std::string root = dir.path();
    std::vector<std::string> objects;
    pcdsrdb *db = nullptr;
    transfer_manager m;
    bool started = false;
    transfer_test::recording_sync sync;
    // Guards updates.
    std::mutex lock;
    std::vector<update_call> updates;
    std::vector<transfer_task> copies;

public:
    // Frees the task copies once the test body, whose vectors share their pointers, is over.
    ~TransferManagerTest() override {
        for (auto &c : copies) transfer_task_free(&c);
    }
};

// The target folder already holds rec.ts and rec(1).ts, so the first free name is rec(2).ts. The
// existing rec.ts must keep its content.
TEST_F(TransferManagerTest, CopyBesideExistingNames) {
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "I1", false));
    const auto t = run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_EQ(t[0].transferred, 300000u);
    EXPECT_EQ(read_file(p("/share/recordings/rec(2).ts")), data(300000, 1));
    EXPECT_EQ(read_file(p("/share/recordings/rec.ts")), "old");
    // Both folders are synchronised through their share.
    EXPECT_EQ(sync.take(), (std::vector<std::string>{p("/share/"), p("/share/")}));
    // The source is tagged as cloned by the batch and before its file is copied.
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(updates.size(), 2u);
    for (const auto &u : updates) {
        EXPECT_EQ(u.id, "I1");
        // The source carried no cloned tag before, hence the empty current value in both calls.
        EXPECT_EQ(u.current, "");
        EXPECT_EQ(u.value, "<pemra:cloned>1</pemra:cloned>");
    }
}

// The first update uses the id the batch was given. The second needs the object found again by its
// file path, quote included; if that search failed, only one update would arrive.
TEST_F(TransferManagerTest, FindsObjectsByQuotedPath) {
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "IQ", false));
    const auto t = run();
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    // The copy is named after the file a"b.ts and not after the object's title, which is "ab".
    EXPECT_EQ(read_file(p("/share/recordings/a\"b.ts")), "quoted");
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(updates.size(), 2u);  // the batch's tag, and the one the path search found
    EXPECT_EQ(updates[1].id, "IQ");
}

TEST_F(TransferManagerTest, FindsObjectsByPathWithoutAttributeSearch) {
    // The newer back end cannot search by @pemra:file: the folders are walked instead.
    start(true);
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "IQ", false));
    const auto t = run();
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].id, "IQ");
}

// The target is the folder the files already lie in, so nothing is copied and each task is
// reported as complete. I1 counts the 300000 of its res, and IN, whose res has no size, counts 1
// of 1.
TEST_F(TransferManagerTest, SameParentIsDoneAtOnce) {
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-rec", "I1,IN", false));
    const auto t = run();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_EQ(t[0].transferred, 300000u);
    EXPECT_EQ(t[1].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_EQ(t[1].transferred, 1u);
    EXPECT_EQ(t[1].total, 1u);
    // A copy made in spite of this would have appeared as rec(1).ts beside the source.
    EXPECT_FALSE(file_exists(p("/share/rec/rec(1).ts")));
}

TEST_F(TransferManagerTest, SameVolumeMoveKeepsTheInode) {
    start();
    // Source and target both lie below this root, which lets the manager rename the file instead
    // of copying it.
    ASSERT_TRUE(transfer_manager_add_same_volume_root(&m, p("/share").c_str()));
    struct stat before {};
    ASSERT_EQ(stat(p("/share/rec/rec.ts").c_str(), &before), 0);
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "I1", true));
    const auto t = run();
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    struct stat after {};
    // The move picks a free name just as a copy does: rec.ts and rec(1).ts are taken, so the file
    // arrives as rec(2).ts.
    ASSERT_EQ(stat(p("/share/recordings/rec(2).ts").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(file_exists(p("/share/rec/rec.ts")));
    EXPECT_FALSE(object_exists("I1"));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(updates.empty());  // a move tags nothing
}

// FS-inner lies inside FS-rec, so copying the folder there would make it contain itself. The task
// fails, and the same manager then takes a second batch.
TEST_F(TransferManagerTest, CopyIntoItselfFails) {
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-inner", "FS-rec", false));
    const auto t = run();
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_ERROR));
    // The sibling whose name begins the same is no part of the source.
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "FS-rec", false));
    const auto t2 = run();
    EXPECT_EQ(t2[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_EQ(read_file(p("/share/recordings/rec/rec.ts")), data(300000, 1));
}

TEST_F(TransferManagerTest, CancelInTheSecondOfFive) {
    // The second file is large enough to be caught while it is copied.
    ASSERT_EQ(truncate(p("/share/rec/nosize.ts").c_str(), 2ll << 30), 0);
    objects.push_back(item("I3", "FS-rec", "c", p("/share/rec/rec.ts")));
    objects.push_back(item("I4", "FS-rec", "d", p("/share/rec/rec.ts")));
    objects.push_back(item("I5", "FS-rec", "e", p("/share/rec/rec.ts")));
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "IQ,IN,I3,I4,I5", false));
    ASSERT_TRUE(transfer_manager_start_thread(&m, false));
    // Preparing another batch while this one runs fails and leaves it alone.
    EXPECT_FALSE(transfer_manager_set_local_task(&m, "FS-recordings", "I1", false));
    EXPECT_FALSE(transfer_manager_start_thread(&m, false));
    // Polls until the second task has moved some bytes. The deadline turns a batch that never gets
    // there into a failure instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto t = tasks();
        // The size is tested first, so t[1] is read only when the list is complete.
        if (t.size() == 5 && t[1].state == TRANSFER_STATE_TRANSFERRING && t[1].transferred > 0)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    transfer_manager_cancel(&m);
    // There is no wait in between: cancel must return only when the batch is no longer running.
    EXPECT_FALSE(transfer_manager_is_running(&m));
    const auto t = tasks();
    EXPECT_EQ(t[0].state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    // Covers the task that was interrupted and the three that never began; both kinds end as
    // cancelled.
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(t[i].state, static_cast<uint32_t>(TRANSFER_STATE_CANCELLED)) << i;
    EXPECT_FALSE(file_exists(p("/share/recordings/nosize.ts")));
    EXPECT_FALSE(file_exists(p("/share/recordings/c")));
    // The cloned tag the batch added to the cancelled task is taken back.
    std::lock_guard<std::mutex> g(lock);
    // Taking the tag back shows as an update with the old tag as current and an empty value. The
    // other updates of the batch are passed over.
    bool removed = false;
    for (const auto &u : updates)
        removed = removed || (u.id == "IN" && u.value.empty() && !u.current.empty());
    EXPECT_TRUE(removed);
}

// Like the cancel test, but ends the batch by stopping the manager. The copy must be broken off
// and its partial file removed, and the tasks must still be readable afterwards.
TEST_F(TransferManagerTest, StopDuringACopy) {
    ASSERT_EQ(truncate(p("/share/rec/nosize.ts").c_str(), 2ll << 30), 0);
    start();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", "IN", false));
    ASSERT_TRUE(transfer_manager_start_thread(&m, false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto t = tasks();
        if (t.size() == 1 && t[0].transferred > 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    transfer_manager_stop(&m);
    EXPECT_FALSE(transfer_manager_is_running(&m));
    EXPECT_EQ(tasks()[0].state, static_cast<uint32_t>(TRANSFER_STATE_CANCELLED));
    EXPECT_FALSE(file_exists(p("/share/recordings/nosize.ts")));
}

// One unknown id, whether of the target or in the middle of the list, refuses the whole batch and
// leaves no tasks behind.
TEST_F(TransferManagerTest, RefusedPreparations) {
    start();
    EXPECT_FALSE(transfer_manager_set_local_task(&m, "missing", "I1", false));
    EXPECT_FALSE(transfer_manager_set_local_task(&m, "FS-recordings", "I1,missing", false));
    EXPECT_TRUE(tasks().empty());
    // A batch takes at most 1000 ids, and repeated ids count each time. 1001 times "I1" is
    // refused; cutting the last three characters, ",I1", leaves 1000, which is accepted and gives
    // 1000 tasks.
    std::string many;
    for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + "I1";
    EXPECT_FALSE(transfer_manager_set_local_task(&m, "FS-recordings", many.c_str(), false));
    many.resize(many.size() - 3);
    EXPECT_TRUE(transfer_manager_set_local_task(&m, "FS-recordings", many.c_str(), false));
    EXPECT_EQ(tasks().size(), 1000u);
}

// Builds tasks straight from DIDL text, without a manager or a database.
TEST(TransferTaskBuild, RatingAndRes) {
    // The text is the same in every case but for the object type, the rating and optional further
    // elements. Its res has two sizes, 1100 and a cleartext size of 1000, so that the total shows
    // which one is taken.
    auto make = [](const std::string &type, const std::string &rating, const std::string &more) {
        return didl(
            "item", "R1", "P", "Film", "object.item.videoItem", "",
            "<arib:objectType>" + type + "</arib:objectType><upnp:rating>" + rating +
                "</upnp:rating>" + more +
                "<res protocolInfo=\"http-get:*:application/x-dtcp1;dtcp1host=10.0.0.2;"
                "dtcp1port=8999;CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;"
                "DLNA.ORG_FLAGS=00012000000000000000000000000000\" size=\"1100\" "
                "dlna:cleartextSize=\"1000\" duration=\"0:01:00.000\">"
                "http://10.0.0.2/r</res>");
    };
    // A rating counts for the CS and CATV types and is read as hexadecimal: 0x0c gives 12. Zero,
    // the BS and TB types, and a value without the 0x prefix build a task without a rating, while
    // 0xzz fails the build.
    struct {
        const char *type, *rating;
        bool ok, rated;
        uint32_t value;
    } const cases[] = {
        {"ARIB_CS", "0x0c", true, true, 12},  {"SPTV_CS", "0x10", true, true, 16},
        {"CATV_CB", "0x01", true, true, 1},   {"ARIB_CS", "0x00", true, false, 0},
        {"ARIB_BS", "0x0c", true, false, 0},  {"ARIB_TB", "0x0c", true, false, 0},
        {"ARIB_CS", "0xzz", false, false, 0}, {"ARIB_CS", "12", true, false, 0},
    };
    for (const auto &c : cases) {
        const std::string text = make(c.type, c.rating, "");
        transfer_task t;
        const bool ok = transfer_task_init(&t, "R1", text.c_str(), TRANSFER_TYPE_NETWORK,
                                           TRANSFER_TYPE_LOCAL, false, false, 1, 1);
        EXPECT_EQ(ok, c.ok) << c.type << " " << c.rating;
        // After a failed init the task is neither read nor freed.
        if (!ok) continue;
        EXPECT_EQ(!!t.has_rating, c.rated) << c.type << " " << c.rating;
        EXPECT_EQ(t.rating, c.value);
        // The cleartext size of 1000 wins over the size of 1100.
        EXPECT_EQ(t.total, 1000u);
        EXPECT_TRUE(t.protected_res);
        EXPECT_EQ(t.res_index, 0u);
        // The duration is kept in milliseconds: 0:01:00.000 is 60000.
        EXPECT_EQ(t.duration, 60000u);
        transfer_task_free(&t);
    }
    transfer_task t;
    EXPECT_FALSE(transfer_task_init(&t, "R1", make("ARIB_CS", "0x01", "").c_str(), 1, 2, false,
                                    false, 1, 3));
}

}  // namespace
