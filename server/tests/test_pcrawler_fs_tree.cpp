// A generated tree of every format that the format populators take, scanned by the crawler into
// a fresh content database with the server's parser registry and its populator chain filled
// from the creator table. The files come from the populator tests' generators
// (metadata/tests/fixtures/), sorted into music, picture and video folders; every item,
// browsed with the filter "*", is read by xmllint and GUPnP-AV and compared by
// metadata/tests/check_populated_tree.py with the manifest (protocolInfo MIME type and DLNA
// profile), stat (size) and ffprobe (duration, resolution, rate, channels, title, artist,
// album, genre, track). Every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crawler/pcrawler_fs_cds.h"
#include "crawler/tests/crawler_test_db.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_info.h"
#include "server/app/dms_populators.h"
#include "server/app/dms_registries.h"
#include "util/pu_str.h"

namespace {

using namespace pcrawler_testing;
using pu_testing::run_command;
using pu_testing::shell_quote;

// One file of the tree: where the generator put it, what the crawler is told its type is, and
// what its item must say. pn: "" for none, "PARSER" for the transport-stream parser's profile.
struct entry {
    std::string file, scan_mime, mime, pn, probe;
    bool halve_width = false;
    std::vector<std::string> checks;
    std::vector<std::string> tags;
};

const std::vector<std::string> kAllTags = {"title", "artist", "album", "genre", "track"};
const std::vector<std::string> kAudio = {"duration", "sampleFrequency", "nrAudioChannels"};
const std::vector<std::string> kStream = {"sampleFrequency", "nrAudioChannels"};
const std::vector<std::string> kPicture = {"resolution"};
const std::vector<std::string> kVideo = {"duration", "resolution", "sampleFrequency",
                                         "nrAudioChannels"};

// The music, picture and container-video files; the MPEG, WM and MP4 files come from the
// other generator's manifest.
std::vector<entry> format_entries() {
    return {
        {"mpeg1.mp3", "audio/mpeg", "audio/mpeg", "MP3", "", false, kAudio, kAllTags},
        {"mpeg2.mp3", "audio/mpeg", "audio/mpeg", "MP3X", "", false, kAudio, kAllTags},
        {"info.wav", "audio/wav", "audio/wav", "", "", false, kAudio, kAllTags},
        {"id3_good.aiff", "audio/aiff", "audio/aiff", "", "", false, kAudio, kAllTags},
        {"tags.flac", "audio/x-flac", "audio/x-flac", "", "", false, kAudio, kAllTags},
        // Its title holds U+0001, which is not legal XML: the file name stands in.
        {"tags.ogg",
         "audio/ogg",
         "audio/ogg",
         "",
         "",
         false,
         kAudio,
         {"artist", "album", "genre", "track"}},
        {"tone.ac3", "audio/vnd.dolby.dd-raw", "audio/vnd.dolby.dd-raw", "", "", false, kStream,
         kAllTags},
        {"tone.aac", "audio/vnd.dlna.adts", "audio/vnd.dlna.adts", "", "", false, kAudio, kAllTags},
        {"tone.lpcm",
         "audio/L16;rate=44100;channels=2",
         "audio/L16",
         "LPCM",
         "-f s16be -ar 44100 -ac 2",
         false,
         kAudio,
         {}},
        {"tone.lpcm_48_1",
         "audio/L16;rate=48000;channels=1",
         "audio/L16",
         "LPCM",
         "-f s16be -ar 48000 -ac 1",
         false,
         kAudio,
         {}},
        {"sm.jpg", "image/jpeg", "image/jpeg", "JPEG_SM", "", false, kPicture, {}},
        {"med.jpg", "image/jpeg", "image/jpeg", "JPEG_MED", "", false, kPicture, {}},
        {"stereo.jps", "image/x-jps", "image/x-jps", "", "", true, kPicture, {}},
        {"text.png", "image/png", "image/png", "PNG_TN", "", false, kPicture, {}},
        {"pic.gif", "image/gif", "image/gif", "GIF_LRG", "", false, kPicture, {}},
        {"pic.bmp", "image/bmp", "image/bmp", "", "", false, kPicture, {}},
        {"text.tif", "image/tiff", "image/tiff", "", "", false, kPicture, {}},
        {"film.mkv", "video/x-matroska", "video/x-matroska", "", "", false, kVideo, kAllTags},
        {"clip.webm", "video/webm", "video/webm", "", "", false, kVideo, kAllTags},
        // The FLV parser names the type video/flv.
        {"clip.flv",
         "video/x-flv",
         "video/flv",
         "",
         "",
         false,
         {"duration", "resolution", "sampleFrequency"},
         kAllTags},
        {"clip.avi", "video/avi", "video/avi", "", "", false, kVideo, {}},
    };
}

// The lines "FILE|MIME|PN|COMMAND" of the MPEG, WM and MP4 generator ("-": no profile).
std::vector<entry> manifest_entries(const std::string &manifest) {
    std::vector<entry> out;
    std::istringstream lines(manifest);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t bar = line.find('|', start);
            f.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        entry e;
        e.file = f[0];
        e.scan_mime = e.mime = f[1];
        // A 3GPP brand makes the parser name the type video/3gpp.
        if (line.find("-brand 3gp") != std::string::npos) e.mime = "video/3gpp";
        e.pn = f[2] == "-" ? "" : f[2];
        const bool audio = e.mime.rfind("audio/", 0) == 0;
        e.checks = audio ? kAudio : kVideo;
        // A bare video stream has no duration or audio; transport streams publish no channel
        // count, and ffmpeg's 192-byte ones may carry Layer II as private data of no rate.
        if (e.mime == "video/mpv") {
            e.checks = {"resolution"};
        } else if (e.mime == "video/vnd.dlna.mpeg-tts") {
            e.checks = {"duration", "resolution"};
        } else if (e.mime == "video/mpeg") {
            e.checks = {"duration", "resolution", "sampleFrequency"};
            const bool ps = e.file.size() > 4 && e.file.compare(e.file.size() - 4, 4, ".mpg") == 0;
            if (ps) e.checks.push_back("nrAudioChannels");
        }
        e.tags = kAllTags;
        out.push_back(e);
    }
    return out;
}

std::string folder_of(const std::string &mime) {
    if (mime.rfind("audio/", 0) == 0) return "music/";
    if (mime.rfind("image/", 0) == 0) return "pictures/";
    return "video/";
}

std::string json(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json(const std::vector<std::string> &list) {
    std::string out = "[";
    for (const auto &s : list) out += (out.size() > 1 ? "," : "") + json(s);
    return out + "]";
}

// The extra ffprobe arguments as a JSON list.
std::string probe_args(const std::string &args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    return json(words);
}

struct ends {
    std::mutex lock;
    std::vector<std::string> ended;
    std::atomic<int> idles{0};
};

pu_bool record(pcrawler_fs_cds_context *context, pav_didl_object *, void *user) {
    auto *e = static_cast<ends *>(user);
    if (context->type == PCRAWLER_FS_EVENT_IDLE) {
        ++e->idles;
    } else if (context->type == PCRAWLER_FS_EVENT_END ||
               context->type == PCRAWLER_FS_EVENT_END_WITH_ERRORS) {
        std::lock_guard<std::mutex> guard(e->lock);
        e->ended.push_back(context->path ? context->path : "");
    }
    return true;
}

class CrawlerTree : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fixtures = std::string(PU_TEST_SOURCE_DIR) + "/../../metadata/tests/";
        int status = -1;
        const std::string log =
            run_command("bash " + shell_quote(fixtures + "fixtures/make_format_fixtures.sh") + " " +
                            shell_quote(dir_.file("formats")) + " 2>&1 && bash " +
                            shell_quote(fixtures + "fixtures/make_populate_fixtures.sh") + " " +
                            shell_quote(dir_.file("populate")) + " 2>&1",
                        &status);
        ASSERT_EQ(status, 0) << log;
        checker_ = fixtures + "check_populated_tree.py";
        share_ = dir_.file("share") + "/";
        for (const char *sub : {"", "music", "pictures", "video"})
            ASSERT_EQ(mkdir((share_ + sub).c_str(), 0755), 0) << sub;
        for (entry e : format_entries()) place("formats/", e);
        for (entry e : manifest_entries(pu_testing::read_file(dir_.file("populate/manifest.txt"))))
            place("populate/", e);
        ASSERT_GT(entries_.size(), 30u);

        db_ = open_content_db(dir_.file("cds.db"));
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(dms_parser_factories_init(&parsers_));
        ASSERT_TRUE(dms_populators_init(&populators_));
        dms_populators_config config = {};
        config.base_path = "/dms/media/";
        ASSERT_TRUE(dms_populators_setup(&populators_, &config));
        ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
        pcrawler_fs_set_parser_registry(&crawler_, parsers_.list);
        pcrawler_fs_set_populator_manager(&crawler_, &populators_.manager);
        pu_multi_param types;
        pu_str_array_init(&types);
        std::map<std::string, std::string> seen;
        for (const auto &[path, e] : entries_) {
            const size_t dot = path.rfind('.');
            const std::string extension = path.substr(dot + 1);
            // The crawler keeps an item only when the type its populators published is shared
            // for the extension too.
            for (const std::string &mime : {e.scan_mime, e.mime}) {
                if (seen.emplace(mime + "|" + extension, extension).second)
                    pu_multi_param_add(&types, mime.c_str(), extension.c_str());
            }
        }
        EXPECT_TRUE(pcrawler_fs_set_shared_file_types(&crawler_, &types));
        pu_str_array_free(&types);
        ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &ends_));
        crawler_ready_ = true;
    }
    void TearDown() override {
        if (crawler_ready_) {
            pcrawler_fs_stop(&crawler_);
            pcrawler_fs_free(&crawler_);
        }
        dms_populators_free(&populators_);
        dms_parser_factories_free(&parsers_);
        if (db_ != nullptr) pcdsrdb_free(db_);
    }
    // Moves the generated file into its folder of the share.
    void place(const std::string &from, entry e) {
        const std::string path = share_ + folder_of(e.mime) + e.file;
        ASSERT_EQ(rename(dir_.file(from + e.file).c_str(), path.c_str()), 0) << e.file;
        if (e.pn == "PARSER") e.pn = parser_profile(path, e.scan_mime);
        entries_.emplace(path, e);
    }
    // The profile the transport-stream parser gave ("" for none or the one left unnamed).
    static std::string parser_profile(const std::string &path, const std::string &mime) {
        dms_parser_factories parsers{};
        if (!dms_parser_factories_init(&parsers)) return "?";
        pmedia_metadata *m = nullptr;
        std::string name = "?";
        pmedia_mpeg_info *info = nullptr;
        if (pmedia_parse_file(parsers.list, path.c_str(), mime.c_str(), &m) &&
            pmedia_mpeg_metadata_get_info(m, &info) && info->ts_info != nullptr) {
            const pmedia_mpeg_ts_info *ts = info->ts_info;
            name.clear();
            if (pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE)) {
                name.assign(static_cast<const char *>(ts->dlna_profile.data),
                            ts->dlna_profile.used);
                name.resize(strnlen(name.c_str(), name.size()));
            }
            if (name == "MPEG_TS_JP_T") name.clear();
        }
        if (m != nullptr) m->free(m);
        dms_parser_factories_free(&parsers);
        return name;
    }
    // Waits (at most 60 s) for the end of the share's run and the worker's next idle event,
    // after which another connection sees everything the run wrote.
    bool wait_for_end() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int idles_at_end = -1;
        while (std::chrono::steady_clock::now() < until) {
            if (idles_at_end < 0) {
                std::lock_guard<std::mutex> guard(ends_.lock);
                for (const auto &p : ends_.ended) {
                    if (p == share_) idles_at_end = ends_.idles;
                }
            } else if (ends_.idles > idles_at_end) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Every item below the container, as (file, id), and the number of containers met.
    void collect(const std::string &id, std::vector<std::pair<std::string, std::string>> *items,
                 int *containers) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        EXPECT_TRUE(
            pcrawler_fs_cds_read_children_in_transaction(db_, c, id.c_str(), &text, &objects));
        pcdsrdb_free_connection(db_, c);
        std::vector<std::string> below;
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&objects, i));
            if (std::string(o->name) == "container") {
                below.push_back(attribute(o, "id"));
                ++*containers;
            } else {
                items->emplace_back(attribute(o, "pemra:file"), attribute(o, "id"));
            }
        }
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
        for (const auto &child : below) collect(child, items, containers);
    }
    // The object as a browse with the filter "*" returns it.
    std::string browse(const std::string &id) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        std::string out;
        if (pcdsrdb_browse_metadata(db_, c, nullptr, nullptr, id.c_str(), "*", nullptr, &text,
                                    nullptr)) {
            out.assign(static_cast<const char *>(text.data),
                       strnlen(static_cast<const char *>(text.data), text.used));
        }
        pcdsrdb_rollback(db_, c);
        pcdsrdb_free_connection(db_, c);
        pu_array_free(&text);
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::string share_, checker_;
    std::map<std::string, entry> entries_;  // by path in the share
    pcdsrdb *db_ = nullptr;
    dms_parser_factories parsers_{};
    dms_populators populators_{};
    pcrawler_fs crawler_{};
    bool crawler_ready_ = false;
    ends ends_;
};

TEST_F(CrawlerTree, EveryItemMatchesTheManifestFfprobeAndStat) {
    ASSERT_TRUE(pcrawler_fs_start(&crawler_));
    ASSERT_TRUE(pcrawler_fs_add_task(&crawler_, share_.c_str()));
    ASSERT_TRUE(wait_for_end());
    {
        std::lock_guard<std::mutex> guard(ends_.lock);
        ASSERT_EQ(ends_.ended, std::vector<std::string>{share_}) << "one run, without errors";
    }
    std::vector<std::pair<std::string, std::string>> items;
    int containers = 0;
    collect("FS-Folder", &items, &containers);
    EXPECT_EQ(containers, 4) << "the share and its three folders";
    std::map<std::string, bool> listed;
    for (const auto &item : items) listed[item.first] = true;
    for (const auto &[file, e] : entries_) EXPECT_TRUE(listed[file]) << "no item for " << file;
    EXPECT_EQ(items.size(), entries_.size()) << "one item per file";
    std::string manifest = "[";
    int n = 0;
    for (const auto &[file, id] : items) {
        const auto found = entries_.find(file);
        if (found == entries_.end()) {
            ADD_FAILURE() << "an item for a file outside the tree: " << file;
            continue;
        }
        const entry &e = found->second;
        const std::string didl = dir_.file("item" + std::to_string(n) + ".xml");
        const std::string text = browse(id);
        ASSERT_FALSE(text.empty()) << file;
        ASSERT_TRUE(pu_testing::write_file(didl, text));
        manifest += std::string(n++ > 0 ? "," : "") + "{\"file\":" + json(file) +
                    ",\"didl\":" + json(didl) + ",\"mime\":" + json(e.mime) +
                    ",\"pn\":" + (e.pn.empty() ? "null" : json(e.pn)) +
                    ",\"probe\":" + probe_args(e.probe) +
                    ",\"halve_width\":" + (e.halve_width ? "true" : "false") +
                    ",\"checks\":" + json(e.checks) + ",\"tags\":" + json(e.tags) + "}";
    }
    manifest += "]";
    const std::string manifest_path = dir_.file("manifest.json");
    ASSERT_TRUE(pu_testing::write_file(manifest_path, manifest));
    int status = -1;
    const std::string report = run_command(
        "/usr/bin/python3 " + shell_quote(checker_) + " " + shell_quote(manifest_path) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << report;
}

}  // namespace
