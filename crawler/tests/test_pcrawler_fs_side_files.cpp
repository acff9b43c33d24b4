// Re-crawls of a share whose files have side files: cover pictures, camera thumbnails and
// DIDL-Lite side files reach their objects through the crawler and the whole populator chain
// (format, common, album art, thumbnail, DIDL side file) into a real content database, and
// every touch, deletion and replacement of a side file is followed at the next crawl, while an
// unchanged tree writes nothing. The sqlite3 tool reads what was stored. Every wait is bounded.
// A file the crawl does not list is logged once, with its path and why, however often it is met.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crawler/pcrawler_fs_cds.h"
#include "crawler/pcrawler_fs_task.h"
#include "crawler/tests/crawler_test_db.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_albumart_populator.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl_populator.h"
#include "metadata/pmetadata_mpeg_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_thm_populator.h"
#include "testing/pu_test_log.h"

namespace {

using namespace pcrawler_testing;
using pu_testing::shell_quote;

// The side-file populators' generated media and pictures, made once per program.
const std::string &media_dir() {
    static pu_testing::scratch_dir *dir = nullptr;
    static std::string path;
    if (dir == nullptr) {
        dir = new pu_testing::scratch_dir();
        int status = -1;
        const std::string script = std::string(PU_TEST_SOURCE_DIR) +
                                   "/../../metadata/tests/fixtures/make_side_file_fixtures.sh";
        const std::string log = pu_testing::run_command(
            "bash " + shell_quote(script) + " " + shell_quote(dir->file("media")) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << log;
        path = status == 0 ? dir->file("media") : std::string();
    }
    return path;
}

std::string didl_fixture(const std::string &name) {
    return std::string(PU_TEST_SOURCE_DIR) + "/../../metadata/tests/fixtures/didl/" + name;
}

struct idle_counter {
    std::mutex lock;
    std::vector<std::string> ends;
    std::atomic<int> idles{0};
};

pu_bool record(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *r = static_cast<idle_counter *>(user);
    if (context->type == PCRAWLER_FS_EVENT_IDLE) {
        ++r->idles;
    } else if (context->type == PCRAWLER_FS_EVENT_END) {
        std::lock_guard<std::mutex> guard(r->lock);
        r->ends.push_back(context->path != nullptr ? context->path : "");
    }
    return true;
}

class CrawlerSideFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(media_dir().empty());
        db_path_ = dir_.file("cds.db");
        db_ = open_content_db(db_path_);
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base_));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, pmetadata_common_populator_parameter_name_filter(), "*"));
        for (pmetadata_populator *p :
             {pmetadata_mpeg_populator_create(), pmetadata_mp3_populator_create(), common,
              pmetadata_albumart_populator_create(), pmetadata_thm_populator_create(),
              pmetadata_didl_populator_create()}) {
            ASSERT_NE(p, nullptr);
            p->set_internal_resource_enabled(p, false);
            ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, p));
        }
        pcrawler_fs_set_populator_manager(&crawler_, &manager_);
        parsers_ = pmedia_parser_factory_list_create();
        ASSERT_NE(parsers_, nullptr);
        for (pmedia_parser_factory *f :
             {pmedia_mpeg_parser_factory_create(), pmedia_mp3_parser_factory_create()}) {
            factories_.push_back(f);
            ASSERT_TRUE(pmedia_parser_factory_list_add(parsers_, f));
        }
        pcrawler_fs_set_parser_registry(&crawler_, parsers_);
        pu_multi_param types;
        pu_str_array_init(&types);
        pu_multi_param_add(&types, "audio/mpeg", "mp3");
        pu_multi_param_add(&types, "video/mpeg", "mpg");
        pu_multi_param_add(&types, "audio/mpegurl", "m3u");
        EXPECT_TRUE(pcrawler_fs_set_shared_file_types(&crawler_, &types));
        pu_str_array_free(&types);
        ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &events_));
        share_ = dir_.file("share") + "/";
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((share_ + "Music").c_str(), 0755), 0);
    }
    void TearDown() override {
        pcrawler_fs_stop(&crawler_);
        pcrawler_fs_free(&crawler_);
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        for (pmedia_parser_factory *f : factories_) f->free(f);
        pmedia_parser_factory_list_free(parsers_);
        pcdsrdb_free(db_);
    }
    void put(const std::string &from, const std::string &relative) {
        ASSERT_TRUE(pu_testing::write_file(share_ + relative, pu_testing::read_file(from)))
            << relative;
    }
    void set_mtime(const std::string &relative, time_t when) {
        struct utimbuf times = {when, when};
        ASSERT_EQ(utime((share_ + relative).c_str(), &times), 0) << relative;
    }
    // Queues the share and waits (at most 20 s each) for its end and the worker's next idle
    // event, after which the run's last batch is committed.
    bool sync() {
        {
            std::lock_guard<std::mutex> guard(events_.lock);
            events_.ends.clear();
        }
        const int idles = events_.idles;
        if (!pcrawler_fs_add_task(&crawler_, share_.c_str(), false)) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> guard(events_.lock);
                for (const std::string &e : events_.ends) ended = ended || e == share_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int seen = std::max<int>(events_.idles, idles);
        while (ended && events_.idles == seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ended && events_.idles != seen;
    }
    // sqlite3's answer to a query on the stored object of the file.
    std::string query(const std::string &relative, const std::string &select) {
        int status = -1;
        const std::string sql = select +
                                " FROM original_cache o JOIN didl d ON d.oid = o.oid WHERE "
                                "o.pemra_file = '" +
                                share_ + relative + "'";
        const std::string out = pu_testing::sqlite_tool(db_path_, sql, true, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::string didl_of(const std::string &relative) { return query(relative, "SELECT d.didl"); }
    uint32_t update_id() {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        uint32_t id = 0;
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        EXPECT_TRUE(pcdsrdb_get_system_update_id(db_, c, &id));
        pcdsrdb_rollback(db_, c);
        pcdsrdb_free_connection(db_, c);
        return id;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }

    pu_testing::scratch_dir dir_;
    std::string db_path_;
    pcdsrdb *db_ = nullptr;
    pcrawler_fs crawler_;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    pmedia_parser_factory_list *parsers_ = nullptr;
    std::vector<pmedia_parser_factory *> factories_;
    idle_counter events_;
    std::string share_;
};

// Sets or clears the calling thread's right to pass over file permissions, which the threads it
// starts inherit: run as root, the crawler then meets a file of mode 0 as the box's user does.
bool override_file_permissions(bool on) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (bits & data[0].permitted) : data[0].effective & ~bits;
    return syscall(SYS_capset, &header, data) == 0;
}

// How many captured lines hold every one of the parts.
size_t lines_with(pu_testing::log_capture &log, const std::vector<std::string> &parts) {
    const std::string all = log.all();
    size_t n = 0;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        bool every = true;
        for (const std::string &p : parts) every = every && line.find(p) != std::string::npos;
        if (every) ++n;
        at = end + 1;
    }
    return n;
}

TEST_F(CrawlerSideFiles, FilesThatAreNotListedAreLoggedOnceWithTheirReason) {
    put(media_dir() + "/track.mp3", "Music/track.mp3");
    put(media_dir() + "/track.mp3", "Music/locked.mp3");
    ASSERT_EQ(chmod((share_ + "Music/locked.mp3").c_str(), 0), 0);
    ASSERT_TRUE(pu_testing::write_file(share_ + "Music/noise.mp3", std::string(4096, 'x')));
    ASSERT_TRUE(pu_testing::write_file(share_ + "notes.txt", "not media"));
    pu_testing::log_capture log;
    // The worker thread that pcrawler_fs_start makes keeps the rights of this thread.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(override_file_permissions(false));
    }
    const bool started = pcrawler_fs_start(&crawler_);
    if (root) {
        ASSERT_TRUE(override_file_permissions(true));
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(sync());
    // A second crawl meets the same files for the same reasons: nothing more above debug.
    ASSERT_TRUE(sync());
    EXPECT_EQ(
        lines_with(log, {"W: ", share_ + "Music/noise.mp3 is not listed: it cannot be parsed"}), 1u)
        << log.all();
    EXPECT_EQ(lines_with(log, {"W: ", share_ + "Music/locked.mp3 is not listed: it cannot be read "
                                               "(Permission denied)"}),
              1u)
        << log.all();
    // Types that are not shared are the user's choice: info, not a warning.
    EXPECT_EQ(
        lines_with(log, {"I: ", share_ + "notes.txt is not listed: its type .txt is not shared"}),
        1u)
        << log.all();
    // One line for each, and none of them also at another level or under another text.
    for (const char *f : {"Music/noise.mp3", "Music/locked.mp3", "notes.txt"}) {
        EXPECT_EQ(lines_with(log, {"W: ", share_ + f}) + lines_with(log, {"I: ", share_ + f}), 1u)
            << f << "\n"
            << log.all();
    }
    EXPECT_EQ(lines_with(log, {share_ + "Music/track.mp3 is not listed"}), 0u) << log.all();
    EXPECT_TRUE(has(didl_of("Music/track.mp3"), "<item")) << log.all();
}

TEST_F(CrawlerSideFiles, SideFilesAreFollowedAtEachCrawl) {
    put(media_dir() + "/track.mp3", "Music/track.mp3");
    put(media_dir() + "/tn.jpg", "Music/Folder.jpg");
    put(media_dir() + "/clip.mpg", "clip.mpg");
    put(media_dir() + "/thumb.jpg", "clip.THM");
    put(didl_fixture("merge.didl"), "clip.mpg.didl");
    put(didl_fixture("storage.didl"), "Music.didl");
    for (const char *f : {"Music/Folder.jpg", "clip.THM", "clip.mpg.didl", "Music.didl"}) {
        set_mtime(f, 1700000000);
    }
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync());
    std::string track = didl_of("Music/track.mp3");
    std::string clip = didl_of("clip.mpg");
    EXPECT_TRUE(has(track, "_A1.jpg</upnp:albumArtURI>")) << track;
    EXPECT_TRUE(has(track, "pemra:timestamp=\"1700000000\"")) << track;
    EXPECT_TRUE(has(clip, "pemra:populator=\"thm\"")) << clip;
    EXPECT_TRUE(has(clip, "<dc:title>My clip</dc:title>")) << clip;
    EXPECT_TRUE(has(clip, "pemra:timestamp2=\"1700000000\"")) << clip;
    EXPECT_TRUE(has(didl_of("Music/"), "<upnp:genre>Jazz</upnp:genre>")) << didl_of("Music/");
    EXPECT_TRUE(has(didl_of("Music/"), "Folder.jpg")) << didl_of("Music/");

    // Nothing changed: nothing is written.
    const uint32_t before = update_id();
    ASSERT_TRUE(sync());
    EXPECT_EQ(update_id(), before);
    EXPECT_EQ(didl_of("clip.mpg"), clip);

    // Touched picture and thumbnail, replaced side file.
    set_mtime("Music/Folder.jpg", 1700000100);
    set_mtime("clip.THM", 1700000100);
    ASSERT_TRUE(pu_testing::write_file(share_ + "clip.mpg.didl",
                                       didl("<item><dc:title>Second title</dc:title></item>")));
    set_mtime("clip.mpg.didl", 1700000200);
    ASSERT_TRUE(sync());
    EXPECT_NE(update_id(), before);
    track = didl_of("Music/track.mp3");
    clip = didl_of("clip.mpg");
    EXPECT_TRUE(has(track, "pemra:timestamp=\"1700000100\"")) << track;
    EXPECT_TRUE(has(clip, "pemra:timestamp=\"1700000100\" pemra:populator=\"thm\"")) << clip;
    EXPECT_TRUE(has(clip, "<dc:title>Second title</dc:title>")) << clip;
    EXPECT_TRUE(has(clip, "pemra:timestamp2=\"1700000200\"")) << clip;

    // Deleted picture and thumbnail: their properties go.
    ASSERT_EQ(unlink((share_ + "Music/Folder.jpg").c_str()), 0);
    ASSERT_EQ(unlink((share_ + "clip.THM").c_str()), 0);
    ASSERT_TRUE(sync());
    EXPECT_FALSE(has(didl_of("Music/track.mp3"), "albumArtURI")) << didl_of("Music/track.mp3");
    EXPECT_FALSE(has(didl_of("clip.mpg"), "pemra:populator")) << didl_of("clip.mpg");
    EXPECT_FALSE(has(didl_of("Music/"), "albumArtURI")) << didl_of("Music/");
    const uint32_t settled = update_id();
    ASSERT_TRUE(sync());
    EXPECT_EQ(update_id(), settled);
}

// A playlist's container takes the folder picture beside the playlist. While the playlist file
// and its picture stay as they were, the container stays; when the picture goes, the next crawl
// rebuilds the container and its entries (a new container, whichever populator gave the art),
// and the art is gone.
TEST_F(CrawlerSideFiles, UnchangedPlaylistIsRebuiltWhenItsPictureIsDeleted) {
    put(media_dir() + "/track.mp3", "Music/track.mp3");
    put(media_dir() + "/tn.jpg", "Music/Folder.jpg");
    ASSERT_TRUE(pu_testing::write_file(share_ + "Music/list.m3u", "#EXTM3U\ntrack.mp3\n"));
    set_mtime("Music/Folder.jpg", 1700000000);
    set_mtime("Music/list.m3u", 1700000000);
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync());
    const std::string list = didl_of("Music/list.m3u");
    ASSERT_TRUE(has(list, "albumArtURI")) << list;
    ASSERT_TRUE(has(list, "Folder.jpg")) << list;
    const std::string first_id = query("Music/list.m3u", "SELECT o.oid");
    ASSERT_FALSE(first_id.empty());
    auto entries = [this] {
        int status = -1;
        const std::string out = pu_testing::sqlite_tool(
            db_path_,
            "SELECT count(*) FROM child c JOIN original_cache p ON c.pid = p.oid WHERE "
            "p.pemra_file = '" +
                share_ + "Music/list.m3u'",
            true, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    };
    EXPECT_EQ(entries(), "1");

    ASSERT_TRUE(sync());
    EXPECT_EQ(query("Music/list.m3u", "SELECT o.oid"), first_id);
    EXPECT_EQ(didl_of("Music/list.m3u"), list);

    ASSERT_EQ(unlink((share_ + "Music/Folder.jpg").c_str()), 0);
    ASSERT_TRUE(sync());
    const std::string rebuilt = didl_of("Music/list.m3u");
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_FALSE(has(rebuilt, "albumArtURI")) << rebuilt;
    EXPECT_FALSE(has(rebuilt, "Folder.jpg")) << rebuilt;
    EXPECT_NE(query("Music/list.m3u", "SELECT o.oid"), first_id);
    EXPECT_EQ(entries(), "1");
}

TEST_F(CrawlerSideFiles, TheStoredObjectKeepsItsOwnServerAttributes) {
    put(media_dir() + "/clip.mpg", "clip.mpg");
    put(didl_fixture("hostile.didl"), "clip.mpg.didl");
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(sync());
    EXPECT_EQ(query("clip.mpg", "SELECT o.pemra_file"), share_ + "clip.mpg");
    const std::string clip = didl_of("clip.mpg");
    EXPECT_FALSE(has(clip, "/etc/shadow")) << clip;
    EXPECT_FALSE(has(clip, "persistAcrossCrawls")) << clip;
    EXPECT_TRUE(has(clip, "http://example.invalid/icon.png")) << clip;
    EXPECT_TRUE(has(clip, "<upnp:class>object.item.videoItem</upnp:class>")) << clip;
    EXPECT_TRUE(has(clip, "pemra:timestamp2=")) << clip;
}

}  // namespace
