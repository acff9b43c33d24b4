// The daemon as a home network meets it: a fresh copy of the example configuration, unedited,
// which shares its bundled sample folder (media/) at the first start as `make run` does, runs
// in one network namespace; a GUPnP control point in a second one, joined by a link, finds it by
// SSDP and walks the whole ContentDirectory tree. Every object answers with its parent's id, every
// container's children add up to its TotalMatches, every reference names an object of the
// tree, every item's first resource answers a ranged GET with the bytes of a shared file, its
// Content-Range, the transfer mode asked for and the contentFeatures of its protocolInfo;
// Search by class returns exactly the audio items of the walk; and a file copied into the share
// is walked, served and found after X_SyncDirectory. The sample video gets the thumbnail that
// the example's thumbnailer command (ffmpeg) makes, as a JPEG_TN resource a GET answers.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

constexpr const char *kAudio = "upnp:class derivedfrom \"object.item.audioItem\"";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string text_of(const rapidjson::Value &object, const char *name) {
    return object.HasMember(name) && object[name].IsString() ? object[name].GetString() : "";
}

bool flag_of(const rapidjson::Value &object, const char *name) {
    return object.HasMember(name) && object[name].IsBool() && object[name].GetBool();
}

answer cds(const netns &ns, const std::string &action, const std::string &arguments) {
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments);
}

// The TotalMatches of a Search for items below id, or -1.
int items_below(const netns &ns, const std::string &id) {
    const answer a = cds(ns, "Search",
                         "<ContainerID>" + id +
                             "</ContainerID><SearchCriteria>upnp:class derivedfrom "
                             "&quot;object.item&quot;</SearchCriteria><Filter>*</Filter>"
                             "<StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount>"
                             "<SortCriteria></SortCriteria>");
    const size_t at = a.body.find("<TotalMatches>");
    return a.status == 200 && at != std::string::npos ? atoi(a.body.c_str() + at + 14) : -1;
}

// Waits (bounded) until the crawler is idle and the first shared folder holds count items.
bool wait_for_scan(const netns &ns, int count, netns_process *daemon) {
    for (int i = 0; i < wait_tries() * 3; ++i) {
        if (has(cds(ns, "X_SyncStatus", "").body, "<Status>STOPPED</Status>")) {
            const std::string body = browse_children(ns, "127.0.0.1", "FS-Folder").body;
            const size_t at = body.find("&lt;container id=&quot;");
            if (at != std::string::npos) {
                const size_t start = at + 23;
                const std::string id = body.substr(start, body.find("&quot;", start) - start);
                if (items_below(ns, id) >= count) return true;
            }
        }
        if (daemon->wait(100) >= 0) return false;
    }
    return false;
}

// Waits (bounded) until the video item carries the thumbnail the external thumbnailer made.
bool wait_for_thumbnail(const netns &ns, netns_process *daemon) {
    for (int i = 0; i < wait_tries() * 3; ++i) {
        const answer a = cds(ns, "Search",
                             "<ContainerID>0</ContainerID><SearchCriteria>upnp:class derivedfrom "
                             "&quot;object.item.videoItem&quot;</SearchCriteria><Filter>*</Filter>"
                             "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                             "<SortCriteria></SortCriteria>");
        if (a.status == 200 && has(a.body, "DLNA.ORG_PN=JPEG_TN")) return true;
        if (daemon->wait(100) >= 0) return false;
    }
    return false;
}

// What one walk found.
struct walk {
    rapidjson::Document d;
    std::set<std::string> items, audio, containers;
    std::string output;
};

// Runs the GUPnP walker in host b with ranged GETs against the files of share and the Search
// for audio items, checks everything each object must satisfy, and fills w.
void walk_tree(netns_pair &net, const std::string &python, const std::string &share, walk *w) {
    int status = -1;
    w->output = net.b.run("timeout 120 " + python + " " + source("mediaserverd_gupnp_walk.py") +
                              " pu0 90 --page 7 --max 5000 --get " + shell_quote(share) +
                              " --search " + shell_quote(kAudio),
                          &status);
    ASSERT_EQ(status, 0) << w->output;
    ASSERT_FALSE(w->d.Parse(w->output.c_str()).HasParseError()) << w->output;
    ASSERT_FALSE(w->d.HasMember("error")) << w->output;
    ASSERT_TRUE(w->d["errors"].IsArray());
    for (const auto &e : w->d["errors"].GetArray()) ADD_FAILURE() << e.GetString();
    EXPECT_EQ(w->d["browse"]["total_mismatch"].Size(), 0u)
        << "containers whose children do not add up to TotalMatches: " << w->output;

    w->containers.insert("0");
    for (const auto &o : w->d["objects"].GetArray()) {
        const std::string id = text_of(o, "id");
        EXPECT_TRUE(w->items.count(id) == 0 && w->containers.count(id) == 0) << id << " seen twice";
        if (flag_of(o, "container")) {
            w->containers.insert(id);
            continue;
        }
        w->items.insert(id);
        if (text_of(o, "class").rfind("object.item.audioItem", 0) == 0) w->audio.insert(id);
        if (!o.HasMember("get")) continue;  // reported by the walker as an error
        const auto &g = o["get"];
        const std::string what = id + " " + text_of(o, "uri") + " " + text_of(o, "protocol_info");
        EXPECT_EQ(g["status"].GetInt(), 206) << what;
        // "bytes=F-L" asked; "bytes F-L/size" answered with the resource's size.
        const std::string asked = text_of(g, "range").substr(6);
        const int64_t size = o["size"].GetInt64();
        EXPECT_EQ(text_of(g, "content_range"),
                  "bytes " + asked + "/" + (size >= 0 ? std::to_string(size) : "*"))
            << what;
        const size_t dash = asked.find('-');
        EXPECT_EQ(g["body_length"].GetInt64(),
                  atoll(asked.c_str() + dash + 1) - atoll(asked.c_str()) + 1)
            << what;
        EXPECT_TRUE(flag_of(g, "body_matches")) << what;
        EXPECT_EQ(text_of(g, "transfer_mode"), text_of(g, "asked_mode")) << what;
        EXPECT_FALSE(text_of(g, "content_features").empty()) << what;
        for (const char *same : {"same_profile", "same_operation", "same_flags", "same_mime"}) {
            EXPECT_TRUE(flag_of(g, same))
                << same << " " << what << " answered " << text_of(g, "content_type") << " "
                << text_of(g, "content_features");
        }
    }
    // Every reference names an item of the tree, and the items found include references.
    for (const auto &o : w->d["objects"].GetArray()) {
        const std::string ref = text_of(o, "ref_id");
        if (!ref.empty()) {
            EXPECT_EQ(w->items.count(ref), 1u) << text_of(o, "id") << " -> " << ref;
        }
    }
    // Search by class returns each song once: the audio items of the walk that are no
    // references of the category tree.
    std::set<std::string> songs;
    for (const auto &o : w->d["objects"].GetArray()) {
        if (w->audio.count(text_of(o, "id")) && text_of(o, "ref_id").empty())
            songs.insert(text_of(o, "id"));
    }
    const auto &s = w->d["search"];
    std::set<std::string> found;
    for (const auto &id : s["ids"].GetArray()) {
        EXPECT_TRUE(found.insert(id.GetString()).second) << id.GetString();
    }
    EXPECT_EQ(found, songs) << w->output;
    EXPECT_EQ(s["total"].GetUint(), songs.size());
    EXPECT_EQ(s["returned"].GetUint(), songs.size());
}

// The items of a walk that stand for files of the share: the children of the share's folder.
std::set<std::string> file_items(const walk &w, const std::string &folder) {
    std::set<std::string> ids;
    for (const auto &o : w.d["objects"].GetArray()) {
        if (!flag_of(o, "container") && text_of(o, "parent") == folder)
            ids.insert(o["id"].GetString());
    }
    return ids;
}

std::string share_folder(const walk &w) {
    for (const auto &o : w.d["objects"].GetArray()) {
        if (flag_of(o, "container") && text_of(o, "parent") == "FS-Folder")
            return o["id"].GetString();
    }
    return "";
}

TEST(MediaserverdAcceptance, TheBundledShareWalkedServedSearchedAndSynced) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    const std::string python = pu_testing::gi_python("GUPnP 1.6 GUPnPAV 1.0");
    if (python.empty()) GTEST_SKIP() << "GUPnP and GUPnP-AV for Python are missing";
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    // The configuration lists its bundled samples as the first start's shared folder.
    char *resolved = realpath(conf.file("media").c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string share = std::string(resolved) + "/";
    free(resolved);
    netns_process daemon(net.a, command(conf));
    ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", &daemon)) << daemon.output();
    ASSERT_TRUE(wait_for_scan(net.a, 4, &daemon)) << daemon.output();
    EXPECT_TRUE(has(pu_testing::read_file(conf.file("var/shares.list")), share))
        << pu_testing::read_file(conf.file("var/shares.list"));
    ASSERT_TRUE(wait_for_thumbnail(net.a, &daemon)) << daemon.output();

    walk first;
    walk_tree(net, python, share, &first);
    if (HasFatalFailure()) return;
    const std::string folder = share_folder(first);
    ASSERT_FALSE(folder.empty()) << first.output;
    // The four samples (SOURCES is no shared type), one of them music, and the category
    // tree's references to them.
    const std::set<std::string> files = file_items(first, folder);
    EXPECT_EQ(files.size(), 4u) << first.output;
    EXPECT_GT(first.items.size(), files.size()) << first.output;
    for (const char *id : {"CAT-AUDIO", "CAT-IMAGE", "CAT-VIDEO", "FS-Folder"}) {
        EXPECT_EQ(first.containers.count(id), 1u) << id;
    }
    std::set<std::string> audio_files;
    for (const std::string &id : files) {
        if (first.audio.count(id)) audio_files.insert(id);
    }
    EXPECT_EQ(audio_files.size(), 1u) << first.output;
    // As GUPnP-AV reads them, the video has a JPEG_TN resource (the thumbnail) and the song
    // its cover as album art, and both answer a GET with a JPEG picture.
    std::string thumbnail, album_art;
    for (const auto &o : first.d["objects"].GetArray()) {
        if (!files.count(text_of(o, "id"))) continue;
        if (text_of(o, "class").rfind("object.item.videoItem", 0) == 0) {
            for (const auto &r : o["resources"].GetArray()) {
                if (text_of(r, "profile") == "JPEG_TN") thumbnail = text_of(r, "uri");
            }
        }
        if (first.audio.count(text_of(o, "id"))) album_art = text_of(o, "album_art");
    }
    ASSERT_FALSE(thumbnail.empty()) << "no JPEG_TN resource on the video: " << first.output;
    ASSERT_FALSE(album_art.empty()) << "no album art on the song: " << first.output;
    int status = -1;
    for (const std::string &picture : {thumbnail, album_art}) {
        const std::string magic = net.b.run("curl -sf --max-time 20 " + shell_quote(picture) +
                                                " | head -c 3 | od -An -tx1 | tr -d ' \\n'",
                                            &status);
        EXPECT_EQ(magic, "ffd8ff") << picture;
    }

    // A copy of the music file appears after X_SyncDirectory and is walked, served and found.
    status = -1;
    pu_testing::run_command(
        "cp " + shell_quote(share + "tone_440hz.mp3") + " " + shell_quote(share + "tone_copy.mp3"),
        &status);
    ASSERT_EQ(status, 0);
    const answer sync = cds(net.a, "X_SyncDirectory", "<Path>" + share + "</Path>");
    ASSERT_EQ(sync.status, 200) << sync.body;
    ASSERT_TRUE(wait_for_scan(net.a, 5, &daemon)) << daemon.output();

    walk second;
    walk_tree(net, python, share, &second);
    if (HasFatalFailure()) return;
    EXPECT_EQ(share_folder(second), folder);
    const std::set<std::string> now = file_items(second, folder);
    ASSERT_EQ(now.size(), 5u) << second.output;
    std::set<std::string> added;
    for (const std::string &id : now) {
        if (!files.count(id)) added.insert(id);
    }
    ASSERT_EQ(added.size(), 1u) << second.output;
    EXPECT_EQ(second.audio.count(*added.begin()), 1u) << "the new file is found as music";
    EXPECT_GT(second.audio.size(), first.audio.size());
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
