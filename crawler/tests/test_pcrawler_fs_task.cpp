// The crawler's worker, task queue and synchronisation runs on real folder trees in scratch
// directories and a real content database with the common populator: one container per
// folder and items only for shared types with the events in order, an unchanged re-run that
// writes nothing, deletes, touches and removed extensions, nested shares merged, playlists,
// persistent objects and uploads kept, links out of the share and loops, suspend and resume,
// stop with pending tasks, the queue's de-duplication and the worker's scheduling policy.
// Every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_writer.h"
#include "crawler/pcrawler_fs_cds.h"
#include "crawler/pcrawler_fs_task.h"
#include "crawler/tests/crawler_test_db.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_log.h"

namespace {

using namespace pcrawler_testing;

// One delivered event, kept as copies of its strings, so a test can look at it after the callback
// has returned and the crawler's own object is gone.
struct event {
    int type;
    std::string path;
    std::string file;  // pemra:file of the object, when there is one
};

// Shared between the threads that send events and the test thread. The lock guards events and
// created; suspend_after and idles are atomics because tests set or poll them without the lock.
struct recorder {
    std::mutex lock;
    std::vector<event> events;
    std::atomic<int> suspend_after{-1};  // suspend the crawler at this many created objects
    std::atomic<int> idles{0};           // idle events: the worker has ended a pass
    // The crawler to suspend when suspend_after is reached; SetUp fills it before the listener is
    // registered.
    pcrawler_fs *crawler = nullptr;
    // Counts ADDED events since the last clear(), under the lock.
    int created = 0;
};

// The listener behind the fixture's waits. It runs on the thread that sends the event, which may
// be the worker or the caller of an add. Idle events are counted but not stored, so tests can
// compare the stored list without them.
pu_bool record(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *r = static_cast<recorder *>(user);
    if (context->type == PCRAWLER_FS_EVENT_IDLE) {
        ++r->idles;
        return true;
    }
    bool suspend = false;
    {
        // The guard's scope closes before the suspend call below, so the lock is not held while
        // the crawler is being suspended and events() stays usable.
        std::lock_guard<std::mutex> guard(r->lock);
        r->events.push_back({context->type, context->path ? context->path : "",
                             attribute(context->object, "pemra:file")});
        // The increment stands behind the &&, so other event types leave the count alone. With
        // suspend_after at 10 the tenth created object matches, once; the default of -1 cannot
        // equal a count that starts at 1.
        if (context->type == PCRAWLER_FS_EVENT_ADDED && ++r->created == r->suspend_after)
            suspend = true;
    }
    if (suspend) pcrawler_fs_suspend(r->crawler);
    return true;
}

class CrawlerTaskTest : public ::testing::Test {
protected:
    // Builds what the crawler needs but does not start the worker. Each test calls
    // pcrawler_fs_start itself, so it can lay out its folder tree or set suspend_after first.
    void SetUp() override {
        db_path_ = dir_.file("cds.db");
        db_ = open_content_db(db_path_);
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base_));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        // The manager is given the address of base_, and the crawler below the address of
        // manager_. All three are members, so they stay in place for the whole test.
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*"));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, common));
        pcrawler_fs_set_populator_manager(&crawler_, &manager_);
        set_types({{"audio/mpeg", "mp3"},
                   {"image/jpeg", "jpg"},
                   {"video/mp4", "mp4"},
                   {"audio/mpegurl", "m3u"}});
        // Set before the listener is added, so record cannot meet a null crawler.
        rec_.crawler = &crawler_;
        ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &rec_));
        // The final slash belongs to the value: tests append relative names to it directly, and
        // compare it as it stands with the folder paths in events and in pemra:file.
        share_ = dir_.file("share") + "/";
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    }
    // The order matters: the worker is stopped first, so no thread still uses the database, the
    // populators or rec_. Then each user is freed before what it points to: crawler, manager, URL
    // base, and the database last.
    void TearDown() override {
        pcrawler_fs_stop(&crawler_);
        pcrawler_fs_free(&crawler_);
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        pcdsrdb_free(db_);
    }
    // Replaces the whole set of shared types. UnchangedRerunWritesNothingAndChangesAreFollowed
    // calls it a second time with a shorter list to take mp4 out.
    void set_types(const std::vector<std::pair<std::string, std::string>> &types) {
        pu_multi_param p;
        pu_str_array_init(&p);
        for (const auto &[mime, ext] : types) pu_multi_param_add(&p, mime.c_str(), ext.c_str());
        EXPECT_TRUE(pcrawler_fs_set_shared_file_types(&crawler_, &p));
        // The list is freed before any crawl runs, so the crawler's types must not depend on it
        // afterwards.
        pu_str_array_free(&p);
    }
    // Makes one level, so a parent has to be made before its child, as "sub" before "sub/deeper".
    // A failed ASSERT leaves this helper but not the calling test.
    void mkdirs(const std::string &relative) {
        ASSERT_EQ(mkdir((share_ + relative).c_str(), 0755), 0) << relative;
    }
    // The content is filler, not real media. That is enough here because this fixture sets no
    // parser registry. A size of 0 makes the empty files that a crawl leaves out.
    void file(const std::string &relative, size_t size = 2048) {
        ASSERT_TRUE(pu_testing::write_file(share_ + relative, std::string(size, 'm')));
    }
    // Returns a copy taken under the lock, so a test can loop over it while other threads go on
    // adding events.
    std::vector<event> events() {
        std::lock_guard<std::mutex> guard(rec_.lock);
        return rec_.events;
    }
    // Also restarts the count that suspend_after is compared with. The idle counter is left
    // running, since wait_for_end looks for a change in it and not for a value.
    void clear() {
        std::lock_guard<std::mutex> guard(rec_.lock);
        rec_.events.clear();
        rec_.created = 0;
    }
    // Waits (at most 20 s) until an event of type with the path arrived.
    bool wait_for(int type, const std::string &path) {
        // A steady clock keeps the limit right even if the system time is set during the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            // Looks through everything recorded since the last clear(), so an event that came
            // before the call counts too. A caller that wants a new event has to clear() before it
            // queues the task.
            for (const event &e : events()) {
                if (e.type == type && e.path == path) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for the end event of the path, then for the worker's next idle event: a run
    // sends its end inside its last batch, so another connection sees the run's work only
    // once the worker has committed that batch and ended its pass.
    bool wait_for_end(const std::string &path) {
        if (!wait_for(PCRAWLER_FS_EVENT_END, path)) return false;
        const int seen = rec_.idles;
        // The idle wait has its own limit, so the whole call can take up to 40 seconds before it
        // gives up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rec_.idles == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rec_.idles != seen;
    }
    // Queues the folder and waits for its end.
    bool sync(const std::string &path, bool persistence = false) {
        // Cleared before queueing, so the end event of an earlier run of the same path cannot
        // satisfy the wait. A refused task returns false at once without waiting. For a folder,
        // path needs its final slash, because the end event is compared exactly.
        clear();
        return pcrawler_fs_add_task(&crawler_, path.c_str(), persistence) && wait_for_end(path);
    }
    // Objects below the root as "C file" / "I file" lines (file relative to the share), in
    // file order.
    std::string tree() {
        // The result is one string, so a test can compare the whole stored hierarchy at once.
        // Objects that should not exist show up as extra lines.
        std::vector<std::string> lines;
        collect("FS-Folder", &lines);
        // Compares from the third character, past "C " or "I ". A folder so comes directly before
        // its content: "sub/" is a prefix of "sub/c.mp4". The share itself has an empty name and
        // sorts first.
        std::sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
            return a.substr(2) < b.substr(2);
        });
        std::string out;
        // The newline goes between lines and not after the last, so n objects give n - 1 newlines
        // and an empty database gives an empty string.
        for (const auto &l : lines) out += (out.empty() ? "" : "\n") + l;
        return out;
    }
    // Reads one level, then calls itself for the containers found there. The lines come out
    // unsorted; tree() puts them in order.
    void collect(const std::string &id, std::vector<std::string> *lines) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        EXPECT_TRUE(
            pcrawler_fs_cds_read_children_in_transaction(db_, c, id.c_str(), &text, &objects));
        pcdsrdb_free_connection(db_, c);
        // The ids are copied into strings, so the connection, the objects and the text can be
        // released before going deeper, and one call at a time holds a connection.
        std::vector<std::string> containers;
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&objects, i));
            std::string f = attribute(o, "pemra:file");
            // A file outside the share keeps its full path, so it stands out when a test compares
            // the tree.
            if (f.compare(0, share_.size(), share_) == 0) f = f.substr(share_.size());
            const bool is_container = std::string(o->name) == "container";
            lines->push_back((is_container ? "C " : "I ") + f);
            if (is_container) containers.push_back(attribute(o, "id"));
        }
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
        for (const auto &child : containers) collect(child, lines);
    }
    // An attribute of the stored object.
    std::string stored(const std::string &id, const char *name) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        // Stays empty when the object cannot be browsed, its text does not parse, or the answer is
        // not exactly one object. A missing object and a missing attribute can therefore look
        // alike to the caller.
        std::string value;
        if (pcdsrdb_browse_metadata(db_, c, nullptr, nullptr, id.c_str(), "*", nullptr, &text,
                                    nullptr)) {
            size_t n = pu_array_bytes(&text);
            // The byte count can include a closing NUL, which is not part of the document and is
            // kept from the parser.
            if (n > 0 && static_cast<const char *>(text.data)[n - 1] == '\0') --n;
            if (pav_didl_parser_packed_parse2(static_cast<const char *>(text.data), n, true,
                                              &objects) &&
                pu_array_count(&objects) == 1) {
                value =
                    attribute(static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)), name);
            }
        }
        // The transaction has just read, so there is nothing to commit. It ends before its
        // connection is freed.
        pcdsrdb_rollback(db_, c);
        pcdsrdb_free_connection(db_, c);
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
        return value;
    }
    // Counts the direct children and does not go deeper, unlike collect.
    size_t children_of(const std::string &id) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        EXPECT_TRUE(
            pcrawler_fs_cds_read_children_in_transaction(db_, c, id.c_str(), &text, &objects));
        const size_t n = pu_array_count(&objects);
        pcdsrdb_free_connection(db_, c);
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
        return n;
    }
    // Tests read this before and after a crawl: an equal value shows that the crawl wrote nothing.
    // It needs a finished sync() before it, so that the last batch is already committed.
    uint32_t update_id() {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        uint32_t id = 0;
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        EXPECT_TRUE(pcdsrdb_get_system_update_id(db_, c, &id));
        pcdsrdb_rollback(db_, c);
        pcdsrdb_free_connection(db_, c);
        return id;
    }
    // Types of the events whose path or object file is under the share, in order.
    std::vector<int> types_for(const std::string &path) {
        // Both comparisons are exact, so path stands for one file or folder and events of things
        // inside a folder are not included. The object's file decides when there is one; the
        // event's own path is used when there is none, as for begin and end.
        std::vector<int> out;
        for (const event &e : events()) {
            if (e.file == path || (e.file.empty() && e.path == path)) out.push_back(e.type);
        }
        return out;
    }
    // The id of the object whose pemra:file is path; empty when none.
    std::string id_of_file(const std::string &path) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array id;
        pu_uchar_array_init(&id);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        std::string out;
        // The length is checked before the array is read as a string, so a lookup that succeeds
        // without an id also gives an empty result.
        if (pcdsrdb_get_object_id_by_path(db_, c, "FS-Folder", path.c_str(), &id) &&
            pu_array_bytes(&id) > 0) {
            out = pu_uchar_array_str(&id);
        }
        pcdsrdb_rollback(db_, c);
        pcdsrdb_free_connection(db_, c);
        pu_array_free(&id);
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::string db_path_;
    pcdsrdb *db_ = nullptr;
    pcrawler_fs crawler_;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    recorder rec_;
    std::string share_;
};

// Three files must stay out: notes.txt has an unshared type, empty.mp3 has no bytes and noext has
// no extension. Left are three folders and four files, the seven objects counted below.
TEST_F(CrawlerTaskTest, FirstScanMakesOneContainerPerFolderAndItemsOfSharedTypesInOrder) {
    mkdirs("sub");
    mkdirs("sub/deeper");
    file("a.mp3");
    file("b.jpg");
    file("notes.txt");
    file("empty.mp3", 0);
    file("noext");
    file("sub/c.mp4");
    file("sub/deeper/d.mp3");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    EXPECT_EQ(tree(),
              "C \nI a.mp3\nI b.jpg\nC sub/\nI sub/c.mp4\nC sub/deeper/\nI sub/deeper/d.mp3");
    std::vector<event> e;
    for (const event &x : events()) {
        if (x.type != PCRAWLER_FS_EVENT_QUEUED) e.push_back(x);
    }
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e.front().type, PCRAWLER_FS_EVENT_BEGIN);
    EXPECT_EQ(e.back().type, PCRAWLER_FS_EVENT_END);
    // Breadth-first: a folder's container comes before anything inside it.
    std::vector<std::string> added;
    for (const event &x : e) {
        // Cutting one character before the end of the share's path keeps its slash, so the share
        // becomes "/" and a file "/a.mp3".
        if (x.type == PCRAWLER_FS_EVENT_ADDED) added.push_back(x.file.substr(share_.size() - 1));
        EXPECT_NE(x.type, PCRAWLER_FS_EVENT_END_WITH_ERRORS);
    }
    ASSERT_EQ(added.size(), 7u);
    EXPECT_EQ(added[0], "/");
    // The index of a name in the order of creation. A missing name gives 7, the size, which is why
    // the size and the first entry are checked beforehand.
    auto pos = [&](const std::string &f) {
        return std::find(added.begin(), added.end(), f) - added.begin();
    };
    EXPECT_LT(pos("/sub/"), pos("/sub/c.mp4"));
    // The files of a folder come before the containers of its subfolders.
    EXPECT_LT(pos("/sub/c.mp4"), pos("/sub/deeper/"));
    EXPECT_LT(pos("/a.mp3"), pos("/sub/deeper/d.mp3"));
    // The top container is under the root.
    EXPECT_EQ(stored(id_of_file(share_), "parentID"), "FS-Folder");
    pu_str_array tops;
    pu_str_array_init(&tops);
    ASSERT_TRUE(pcrawler_fs_get_top_folders(&crawler_, &tops));
    ASSERT_EQ(pu_array_count(&tops.list), 1u);
    EXPECT_EQ(std::string(pu_str_array_get_pos(&tops, 0)), share_);
    pu_str_array_free(&tops);
}

// Covers the second crawl of a tree, first untouched and then after one change of each kind, all
// followed by a single run.
TEST_F(CrawlerTaskTest, UnchangedRerunWritesNothingAndChangesAreFollowed) {
    mkdirs("sub");
    file("a.mp3");
    file("b.jpg");
    file("sub/c.mp4");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    const uint32_t before = update_id();
    ASSERT_TRUE(sync(share_));
    EXPECT_EQ(update_id(), before);
    for (const char *f : {"a.mp3", "b.jpg", "sub/c.mp4"}) {
        // Comparing the whole list also proves that the file had exactly one event in this run,
        // since sync() cleared the earlier ones.
        EXPECT_EQ(types_for(share_ + f), std::vector<int>{PCRAWLER_FS_EVENT_UNCHANGED}) << f;
    }
    const std::string tune = id_of_file(share_ + "a.mp3");

    // Delete, touch, extension removed from the shared types.
    ASSERT_EQ(unlink((share_ + "b.jpg").c_str()), 0);
    // This time is older than the file's first one, so the crawl must notice any different time
    // and not just a newer one.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime((share_ + "a.mp3").c_str(), &times), 0);
    set_types({{"audio/mpeg", "mp3"}, {"image/jpeg", "jpg"}});
    ASSERT_TRUE(sync(share_));
    // The container of sub stays although its one item is gone, because the folder is still on
    // disk.
    EXPECT_EQ(tree(), "C \nI a.mp3\nC sub/");
    EXPECT_EQ(types_for(share_ + "b.jpg"), std::vector<int>{PCRAWLER_FS_EVENT_DESTROYED});
    EXPECT_EQ(types_for(share_ + "sub/c.mp4"), std::vector<int>{PCRAWLER_FS_EVENT_DESTROYED});
    EXPECT_EQ(types_for(share_ + "a.mp3"), std::vector<int>{PCRAWLER_FS_EVENT_UPDATED});
    EXPECT_EQ(id_of_file(share_ + "a.mp3"), tune);  // updated in place, same object
    EXPECT_EQ(stored(tune, "pemra:timestamp"), "1000000000");

    // A removed folder loses its container with everything in it.
    ASSERT_EQ(unlink((share_ + "sub/c.mp4").c_str()), 0);
    // rmdir needs an empty folder, so the file inside is unlinked first.
    ASSERT_EQ(rmdir((share_ + "sub").c_str()), 0);
    ASSERT_TRUE(sync(share_));
    EXPECT_EQ(tree(), "C \nI a.mp3");
}

TEST_F(CrawlerTaskTest, ExcludedMediaClassIsIgnoredAndDestroyed) {
    file("a.mp3");
    file("b.jpg");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    // sync() passes no media class, so this test clears, queues and waits by hand.
    clear();
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str(), false, false, false,
                                     PCRAWLER_FS_MEDIA_CLASS_AUDIO));
    ASSERT_TRUE(wait_for_end(share_));
    // The picture stored by the first crawl is removed and the tune stays, so the last argument
    // names the class to keep.
    EXPECT_EQ(tree(), "C \nI a.mp3");
    // A new picture takes the other path: it was not stored before, so the crawl has to refuse to
    // create it instead of destroying it.
    file("c.jpg");
    // Capturing starts before the task is queued, so the worker's message cannot slip by.
    pu_testing::log_capture log;
    clear();
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str(), false, false, false,
                                     PCRAWLER_FS_MEDIA_CLASS_AUDIO));
    ASSERT_TRUE(wait_for_end(share_));
    EXPECT_EQ(tree(), "C \nI a.mp3");
    EXPECT_TRUE(log.contains("ignored to create item by user"));
}

// The inner folder is shared first and so gets a container directly under the root. Sharing its
// parent must leave one container for it, now inside the parent's.
TEST_F(CrawlerTaskTest, SharingTheParentOfASharedFolderMovesItUnderTheParent) {
    mkdirs("b");
    file("b/x.mp3");
    file("y.mp3");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    const std::string inner = share_ + "b/";
    ASSERT_TRUE(sync(inner));
    const std::string old_top = id_of_file(inner);
    ASSERT_FALSE(old_top.empty());
    ASSERT_TRUE(sync(share_));
    EXPECT_EQ(tree(), "C \nC b/\nI b/x.mp3\nI y.mp3");
    const std::string new_b = id_of_file(inner);
    // The folder is not moved as an object: it gets a new one with a new id, so an id kept from
    // before no longer leads to it.
    EXPECT_NE(new_b, old_top);
    EXPECT_EQ(stored(new_b, "parentID"), id_of_file(share_));
    // Sharing the inner folder again is covered by the outer one: nothing is walked.
    ASSERT_TRUE(sync(inner));
    std::vector<int> e;
    for (const event &x : events()) {
        if (x.type != PCRAWLER_FS_EVENT_QUEUED) e.push_back(x.type);
    }
    EXPECT_EQ(e, (std::vector<int>{PCRAWLER_FS_EVENT_BEGIN, PCRAWLER_FS_EVENT_END}));
}

// Two files are deleted, but one of them is flagged in the database first. A third object stands
// for an upload whose file is still empty. A plain crawl would drop all three.
TEST_F(CrawlerTaskTest, PersistentObjectsAndUnfinishedUploadsSurviveACrawl) {
    file("keep.mp3");
    file("gone.mp3");
    file(".upload.mp3", 0);
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    const std::string keep = id_of_file(share_ + "keep.mp3");
    const std::string top = id_of_file(share_);
    // Flag the kept item, and add an upload item still waiting for its body.
    pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_WRITE));
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(pcdsrdb_browse_metadata(db_, c, nullptr, nullptr, keep.c_str(), "*", nullptr, &text,
                                        nullptr));
    std::string t(static_cast<const char *>(text.data), pu_array_bytes(&text));
    // A closing NUL would end up inside the document that is handed back to the database, so it is
    // removed.
    if (!t.empty() && t.back() == '\0') t.pop_back();
    const size_t at = t.find("<item ");
    ASSERT_NE(at, std::string::npos);
    // "<item " is six characters long, so the flag lands right after the space and before the
    // first attribute: <item pemra:persistAcrossCrawls="1" id=...
    t.insert(at + 6, "pemra:persistAcrossCrawls=\"1\" ");
    ASSERT_TRUE(pcdsrdb_update_object(db_, c, t.data(), t.size()));
    // The object hangs under the share's container, and its file exists with 0 bytes. Its res has
    // an importUri and no content, which is the state of an upload that has not arrived.
    const std::string upload = didl(
        "<item id=\"FS-9000\" parentID=\"" + top + "\" restricted=\"0\" pemra:file=\"" + share_ +
        ".upload.mp3\"><dc:title>up</dc:title><upnp:class>object.item.audioItem"
        "</upnp:class><res protocolInfo=\"*:*:audio/mpeg:*\" importUri=\"http://x/FS-9000\">"
        "</res></item>");
    ASSERT_TRUE(pcdsrdb_create_object(db_, c, upload.data(), upload.size()));
    ASSERT_TRUE(pcdsrdb_commit(db_, c));
    pcdsrdb_free_connection(db_, c);
    pu_array_free(&text);

    ASSERT_EQ(unlink((share_ + "keep.mp3").c_str()), 0);
    ASSERT_EQ(unlink((share_ + "gone.mp3").c_str()), 0);
    ASSERT_TRUE(sync(share_));
    EXPECT_TRUE(exists(db_, keep));
    EXPECT_TRUE(exists(db_, "FS-9000"));
    // gone.mp3 is the control: it was deleted in the same way as keep.mp3 but had no flag. The dot
    // sorts before the letters, so the upload comes first.
    EXPECT_EQ(tree(), "C \nI .upload.mp3\nI keep.mp3");
}

// Follows a share added with persistence through erase, a new add and a forced erase, with its
// container's id as the thread.
TEST_F(CrawlerTaskTest, PersistentShareComesBackEnabledAndAnnouncesItsItems) {
    file("a.mp3");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_, true));
    const std::string top = id_of_file(share_);
    EXPECT_EQ(stored(top, "pemra:persistence"), "1");
    // Removes the first crawl's events, so the wait and the comparison below see what the erase
    // causes.
    clear();
    ASSERT_TRUE(pcrawler_fs_erase(&crawler_, share_.c_str()));  // disabled, not destroyed
    EXPECT_TRUE(exists(db_, top));
    ASSERT_TRUE(wait_for_end(share_));  // the posted event 2
    std::vector<int> delivered;
    for (const event &e : events()) delivered.push_back(e.type);
    // The item is reported as destroyed although the container stays in the database, so listeners
    // see a disabled share as gone.
    EXPECT_EQ(delivered, (std::vector<int>{PCRAWLER_FS_EVENT_BEGIN, PCRAWLER_FS_EVENT_DESTROYED,
                                           PCRAWLER_FS_EVENT_END}));
    ASSERT_TRUE(sync(share_, true));
    EXPECT_EQ(id_of_file(share_), top);
    // The file did not change, yet the event is UPDATED and not UNCHANGED: listeners were told
    // that it was destroyed and must hear of it again.
    EXPECT_EQ(types_for(share_ + "a.mp3"), std::vector<int>{PCRAWLER_FS_EVENT_UPDATED});
    // Erasing by force destroys it.
    ASSERT_TRUE(pcrawler_fs_erase(&crawler_, share_.c_str(), true));
    // Checked without a wait, so a forced erase has to be complete when it returns.
    EXPECT_FALSE(exists(db_, top));
}

// Of the three entries only a.mp3 counts: b.jpg is a shared type but not audio, and the last entry
// is a web address and not a file of the share.
TEST_F(CrawlerTaskTest, PlaylistBecomesAContainerOfItsAudioEntries) {
    file("a.mp3");
    file("b.jpg");
    ASSERT_TRUE(pu_testing::write_file(share_ + "list.m3u",
                                       "#EXTM3U\na.mp3\nb.jpg\nhttp://example.invalid/x.mp3\n"));
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    const std::string list = id_of_file(share_ + "list.m3u");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(children_of(list), 1u);
    // Unchanged: the container stays; a single-path task on the playlist leaves it alone.
    ASSERT_TRUE(sync(share_));
    // The same id shows that the second crawl did not rebuild the container.
    EXPECT_EQ(id_of_file(share_ + "list.m3u"), list);
}

// Four links: a folder and a file outside the share, the share itself from inside, and a file
// within the share. Just the last one may produce an object, under the link's own name.
TEST_F(CrawlerTaskTest, LinksOutOfTheShareAndLoopsAreNotFollowed) {
    const std::string outside = dir_.file("outside");
    // Lies beside the share in the scratch directory, so no path below the share reaches it except
    // through the links.
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(pu_testing::write_file(outside + "/secret.mp3", std::string(100, 's')));
    mkdirs("in");
    file("in/a.mp3");
    ASSERT_EQ(symlink(outside.c_str(), (share_ + "out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret.mp3").c_str(), (share_ + "s.mp3").c_str()), 0);
    ASSERT_EQ(symlink(share_.c_str(), (share_ + "in/loop").c_str()), 0);
    ASSERT_EQ(symlink((share_ + "in/a.mp3").c_str(), (share_ + "alias.mp3").c_str()), 0);
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    EXPECT_EQ(tree(), "C \nI alias.mp3\nC in/\nI in/a.mp3");
}

TEST_F(CrawlerTaskTest, SuspendDuringAWalkThenResumeCompletesTheDatabase) {
    for (int i = 0; i < 40; ++i) file("f" + std::to_string(i) + ".mp3");
    // Set before the task is queued, so the tenth created object suspends the crawler from within
    // its own callback, in the middle of the walk.
    rec_.suspend_after = 10;
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    clear();
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pcrawler_fs_is_suspended(&crawler_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pcrawler_fs_is_suspended(&crawler_));
    // Gives a walk that failed to pause time to run on and finish, which the check of the syncing
    // path would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    EXPECT_TRUE(pcrawler_fs_get_syncing_path(&crawler_, &path));
    EXPECT_EQ(std::string(pu_uchar_array_str(&path)), share_);
    pu_array_free(&path);
    // No count equals -1, so the objects created after the resume cannot suspend the crawler
    // again.
    rec_.suspend_after = -1;
    ASSERT_TRUE(pcrawler_fs_resume(&crawler_));
    ASSERT_TRUE(wait_for_end(share_));
    const std::string all = tree();
    // The share's container and 40 items make 41 lines, and so 40 newlines.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 40) << all;
}

// A suspension lets other writers in: the suspended walk holds no write transaction, so a
// writer of another thread (here a plain one, then a queued task's event) gets through before
// the resume instead of waiting for it.
TEST_F(CrawlerTaskTest, SuspendedWalkLeavesTheDatabaseToOtherWriters) {
    for (int i = 0; i < 40; ++i) file("f" + std::to_string(i) + ".mp3");
    mkdirs("later");
    rec_.suspend_after = 10;
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pcrawler_fs_is_suspended(&crawler_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pcrawler_fs_is_suspended(&crawler_));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
    ASSERT_NE(c, nullptr);
    // Begins with a limit on its wait: if the walk still held its write transaction, this would
    // fail instead of hanging the test.
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db_, c, PCDSRDB_WRITE, 5000));
    pcdsrdb_rollback(db_, c);
    pcdsrdb_free_connection(db_, c);
    rec_.suspend_after = -1;
    // Without a limit on its wait, a task queued now would hang here if the walk kept its batch.
    std::thread queue([&] { pcrawler_fs_add_task(&crawler_, (share_ + "later").c_str()); });
    // The queued event is expected with the path as it was passed, without a final slash, unlike
    // the cancel events in StopWithPendingTasksSendsTheirCancelEvents.
    if (!wait_for(PCRAWLER_FS_EVENT_QUEUED, share_ + "later")) {
        // Resumed before the join, since the thread may be waiting for exactly that. The join
        // cannot be left out: destroying a thread that is still joinable ends the whole program.
        pcrawler_fs_resume(&crawler_);
        queue.join();
        FAIL() << "the queued task's event waited for the resume";
    }
    // Joined before the resume, so the add must return while the walk is still suspended.
    queue.join();
    ASSERT_TRUE(pcrawler_fs_resume(&crawler_));
    ASSERT_TRUE(wait_for_end(share_));
    const std::string all = tree();
    // Counts dots and not lines: each of the 40 names has one, while the container of "later" has
    // none. The result is the same whether or not the second task has run yet.
    EXPECT_EQ(std::count(all.begin(), all.end(), '.'), 40) << all;
}

TEST_F(CrawlerTaskTest, StopWithPendingTasksSendsTheirCancelEvents) {
    mkdirs("a");
    mkdirs("b");
    mkdirs("c");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    // Suspended before anything is queued, so the worker takes no task and the queue can be
    // counted.
    ASSERT_TRUE(pcrawler_fs_suspend(&crawler_));
    clear();
    for (const char *f : {"a", "b", "c"})
        ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, (share_ + f).c_str()));
    // The same folder again adds nothing; a full request upgrades a categorize-only one.
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, (share_ + "a").c_str(), false, true));
    // The fourth request, for "a" again, was accepted but added no entry.
    EXPECT_EQ(pu_array_count(&crawler_.tasks), 3u);
    pcrawler_fs_stop(&crawler_);
    std::vector<std::string> canceled;
    for (const event &e : events()) {
        if (e.type == PCRAWLER_FS_EVENT_CANCELED) canceled.push_back(e.path);
        EXPECT_NE(e.type, PCRAWLER_FS_EVENT_BEGIN);
    }
    // In queue order: newest first.
    EXPECT_EQ(canceled, (std::vector<std::string>{share_ + "c/", share_ + "b/", share_ + "a/"}));
    EXPECT_EQ(pu_array_count(&crawler_.tasks), 0u);
}

// Looks at the queue alone: the worker is suspended, and the files named here need not exist.
TEST_F(CrawlerTaskTest, PathTasksAreCoveredOnlyByWholeComponents) {
    mkdirs("s");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(pcrawler_fs_suspend(&crawler_));
    // As text this begins with the other path, t/a.mp3, but it is a different file. A plain prefix
    // test would wrongly let one cover the other.
    const std::string part = share_ + "t/a.mp3.part";
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, part.c_str(), false));
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, (share_ + "t/a.mp3").c_str(), false));
    EXPECT_EQ(pu_array_count(&crawler_.tasks), 2u);
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, part.c_str(), false));
    EXPECT_EQ(pu_array_count(&crawler_.tasks), 2u);
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, (share_ + "s").c_str()));
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, (share_ + "s/x.mp3").c_str(), false));
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, (share_ + "sx.mp3").c_str(), false));
    // The folder s raised the count to 3. s/x.mp3 lies inside it and is covered, while sx.mp3
    // merely shares its first letter and becomes the fourth.
    EXPECT_EQ(pu_array_count(&crawler_.tasks), 4u);
    // Newest first.
    auto *front = static_cast<pcrawler_fs_task *>(pu_ptr_array_get_pos(&crawler_.tasks, 0));
    EXPECT_EQ(std::string(front->path), share_ + "sx.mp3");
    EXPECT_EQ(front->path_type, PCRAWLER_FS_TASK_SINGLE_PATH);
}

TEST_F(CrawlerTaskTest, SinglePathTaskCreatesAndDestroysOneItem) {
    file("a.mp3");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync(share_));
    file("new.mp3");
    clear();
    const std::string fresh = share_ + "new.mp3";
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, fresh.c_str(), false));
    // For a single file the end event carries the file's own path, without a slash.
    ASSERT_TRUE(wait_for_end(fresh));
    EXPECT_EQ(tree(), "C \nI a.mp3\nI new.mp3");
    ASSERT_EQ(unlink(fresh.c_str()), 0);
    clear();
    // The file is already gone from disk, but the task is still accepted: this is how a deletion
    // reaches the database without a crawl of the folder.
    ASSERT_TRUE(pcrawler_fs_add_path_task(&crawler_, fresh.c_str(), false));
    ASSERT_TRUE(wait_for_end(fresh));
    EXPECT_EQ(tree(), "C \nI a.mp3");
    // Begin and end match by the event's path because they have no object; the destroyed event
    // matches by its object's file.
    EXPECT_EQ(types_for(fresh),
              (std::vector<int>{PCRAWLER_FS_EVENT_BEGIN, PCRAWLER_FS_EVENT_DESTROYED,
                                PCRAWLER_FS_EVENT_END}));
}

TEST_F(CrawlerTaskTest, CategorizeOnlySendsBeginAndEnd) {
    file("a.mp3");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    clear();
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str(), false, true));
    ASSERT_TRUE(wait_for_end(share_));
    // The queued event goes out on the caller's thread, so it may follow the begin.
    std::vector<int> types;
    for (const event &e : events()) {
        if (e.type != PCRAWLER_FS_EVENT_QUEUED) types.push_back(e.type);
    }
    EXPECT_EQ(types, (std::vector<int>{PCRAWLER_FS_EVENT_BEGIN, PCRAWLER_FS_EVENT_END}));
    // Not even the share's own container was made.
    EXPECT_EQ(tree(), "");
}

TEST_F(CrawlerTaskTest, WorkerRunsWithTheBatchPolicy) {
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    // Lets the new thread set its policy before the threads are listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = -1;
    // Asks chrt for the policy of each thread of this process. The expansion cuts the path down to
    // the thread's number, and errors are dropped because a thread may end during the loop.
    const std::string out =
        pu_testing::run_command("for t in /proc/" + std::to_string(getpid()) +
                                    "/task/*; do chrt -p ${t##*/} 2>/dev/null; done",
                                &status);
    // One matching thread is enough; the others keep their own policy.
    EXPECT_NE(out.find("SCHED_BATCH"), std::string::npos) << out;
}

// The merge of persistent elements, on documents.
std::string merge(const std::string &fresh, const std::string &old, bool *ok) {
    // The texts go in as plain bytes without a closing NUL. Whatever was produced is returned even
    // when the merge fails, so callers have to look at ok first.
    pu_uchar_array a, b, out;
    pu_uchar_array_init(&a);
    pu_uchar_array_init(&b);
    pu_uchar_array_init(&out);
    pu_array_catn(&a, fresh.data(), static_cast<uint32_t>(fresh.size()));
    pu_array_catn(&b, old.data(), static_cast<uint32_t>(old.size()));
    *ok = pcrawler_fs_merge_persistent(&a, &b, &out);
    // The data pointer can be null when nothing was written, and a std::string must not be built
    // from null.
    std::string s(static_cast<const char *>(out.data) ? static_cast<const char *>(out.data) : "",
                  pu_array_bytes(&out));
    pu_array_free(&a);
    pu_array_free(&b);
    pu_array_free(&out);
    return s;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The old item has a flagged title that differs, a flagged genre equal to a new one, a flagged
// genre that is new, and an album without the flag. In turn they must replace, not double, be
// added and be dropped.
TEST(CrawlerMerge, FlaggedElementsOfTheOldItemAreKept) {
    const std::string item = "<item id=\"FS-1\" parentID=\"FS-0\" restricted=\"1\">";
    const std::string fresh = didl(item +
                                   "<dc:title>New</dc:title><upnp:genre>Rock</upnp:genre>"
                                   "<upnp:album>A</upnp:album><dc:date>2020-01-01</dc:date>"
                                   "</item>");
    const std::string old = didl(item +
                                 "<dc:title pemra:persistAcrossCrawls=\"1\">Mine</dc:title>"
                                 "<upnp:genre pemra:persistAcrossCrawls=\"1\">Rock</upnp:genre>"
                                 "<upnp:genre pemra:persistAcrossCrawls=\"1\">Jazz</upnp:genre>"
                                 "<upnp:album>Old</upnp:album></item>");
    bool ok = false;
    const std::string out = merge(fresh, old, &ok);
    ASSERT_TRUE(ok);
    // Searched without the closing bracket, because the kept title may carry its flag as an
    // attribute.
    EXPECT_EQ(count(out, "<dc:title"), 1u);
    EXPECT_NE(out.find(">Mine</dc:title>"), std::string::npos) << out;
    EXPECT_EQ(count(out, ">Rock</upnp:genre>"), 1u) << out;
    EXPECT_EQ(count(out, ">Jazz</upnp:genre>"), 1u) << out;
    EXPECT_NE(out.find(">A</upnp:album>"), std::string::npos);
    EXPECT_EQ(out.find(">Old</upnp:album>"), std::string::npos);
    // dc:title stays the first child.
    const size_t first = out.find('<', out.find(item.substr(0, 10)) + 1);
    EXPECT_EQ(out.compare(first, 9, "<dc:title"), 0) << out;

    // Without dc:title the merge fails.
    const std::string untitled = didl(item + "<upnp:genre>Pop</upnp:genre></item>");
    // The returned text is ignored; ok was true from the merge above, so this call must have set
    // it to false.
    merge(untitled, didl(item + "<upnp:album>Old</upnp:album></item>"), &ok);
    EXPECT_FALSE(ok);
}

}  // namespace
