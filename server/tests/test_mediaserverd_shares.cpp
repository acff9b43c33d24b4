// The daemon's shared folders end to end, in a network namespace of its own: a folder shared
// through X_ShareFolder is crawled into the ContentDirectory, its items answer a ranged GET,
// a file copied into it appears after X_SyncDirectory, the folder list file holds the share,
// folders that are no existing directory, or lie outside every share, are refused with their
// codes, and a file whose name is not UTF-8 is listed and served; ffmpeg plays a WAV file's L16
// resource and an MP4 file with its movie box last, VLC the MP4 file.
#include <ctype.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

answer cds(const netns &ns, const std::string &action, const std::string &arguments) {
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments);
}

// Counts the escaped "<item " elements of a Browse answer.
int items(const std::string &body) {
    int n = 0;
    for (size_t at = body.find("&lt;item "); at != std::string::npos;
         at = body.find("&lt;item ", at + 1)) {
        ++n;
    }
    return n;
}

// The id of the first escaped container element of a Browse answer, or "".
std::string first_container_id(const std::string &body) {
    const size_t at = body.find("&lt;container id=&quot;");
    if (at == std::string::npos) return "";
    const size_t start = at + 23;
    return body.substr(start, body.find("&quot;", start) - start);
}

// The id of the first escaped item element of a Browse answer, or "".
std::string first_item_id(const std::string &body) {
    const size_t at = body.find("&lt;item id=&quot;");
    if (at == std::string::npos) return "";
    const size_t start = at + 18;
    return body.substr(start, body.find("&quot;", start) - start);
}

// The first resource URL of a Browse answer, or "".
std::string first_res_url(const std::string &body) {
    const size_t at = body.find("&lt;res ");
    if (at == std::string::npos) return "";
    const size_t start = body.find("&gt;", at);
    const size_t end = body.find("&lt;/res&gt;", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return body.substr(start + 4, end - start - 4);
}

// Browses id until its answer holds count items (bounded); the last answer.
answer wait_for_items(const netns &ns, const std::string &id, int count) {
    answer a;
    for (int i = 0; i < wait_tries(); ++i) {
        a = browse_children(ns, "127.0.0.1", id);
        if (a.status == 200 && items(a.body) >= count) return a;
        usleep(100 * 1000);
    }
    return a;
}

TEST(MediaserverdShares, AFolderSharedSyncedAndServed) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    pu_testing::scratch_dir media;
    const std::string share = media.file("music") + "/";
    int status = -1;
    pu_testing::run_command("mkdir -p " + shell_quote(share) + " && cp " +
                                shell_quote(conf.file("media/tone_440hz.mp3")) + " " +
                                shell_quote(conf.file("media/test_pattern.jpg")) + " " +
                                shell_quote(share),
                            &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();

    // Refused: a missing folder, a file, a folder outside every share to synchronise.
    EXPECT_EQ(cds(ns, "X_ShareFolder", "<Path>" + media.file("missing") + "</Path>").status, 500);
    EXPECT_EQ(cds(ns, "X_ShareFolder", "<Path>" + share + "tone_440hz.mp3</Path>").status, 500);
    const answer outside = cds(ns, "X_SyncDirectory", "<Path>" + media.file("other") + "</Path>");
    EXPECT_EQ(error_code(outside), "810") << outside.body;

    const answer shared = cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>");
    ASSERT_EQ(shared.status, 200) << shared.body << daemon.output();
    EXPECT_EQ(error_code(cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>")), "811");
    const answer list = cds(ns, "X_GetSharedFolderList", "");
    EXPECT_TRUE(has(list.body, "<PathList>" + share + "</PathList>")) << list.body;
    EXPECT_TRUE(has(pu_testing::read_file(conf.file("var/shares.list")), share))
        << pu_testing::read_file(conf.file("var/shares.list"));

    std::string folder;
    for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
        folder = first_container_id(browse_children(ns, "127.0.0.1", "FS-Folder").body);
        if (folder.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(folder.empty()) << daemon.output();
    const answer two = wait_for_items(ns, folder, 2);
    ASSERT_EQ(items(two.body), 2) << two.body;

    // The first resource answers a ranged GET with its part and the DLNA transfer header.
    const std::string res = first_res_url(two.body);
    ASSERT_FALSE(res.empty()) << two.body;
    const std::string headers = media.file("headers");
    const answer part = request(
        ns, res,
        "-H 'Range: bytes=0-9' -H 'transferMode.dlna.org: Streaming' -D " + shell_quote(headers));
    EXPECT_EQ(part.status, 206) << res;
    EXPECT_EQ(part.body.size(), 10u);
    std::string head = pu_testing::read_file(headers);
    EXPECT_TRUE(has(head, "Content-Range: bytes 0-9/")) << head;
    for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(has(head, "transfermode.dlna.org: streaming")) << head;
    EXPECT_TRUE(has(head, "contentfeatures.dlna.org: dlna.org_")) << head;

    // A file copied in appears after X_SyncDirectory.
    pu_testing::run_command("cp " + shell_quote(conf.file("media/colour_bars.png")) + " " +
                                shell_quote(share + "later.png"),
                            &status);
    ASSERT_EQ(status, 0);
    const answer sync = cds(ns, "X_SyncDirectory", "<Path>" + share + "</Path>");
    EXPECT_EQ(sync.status, 200) << sync.body;
    const answer three = wait_for_items(ns, folder, 3);
    EXPECT_EQ(items(three.body), 3) << three.body;
    EXPECT_TRUE(has(three.body, "later.png")) << three.body;

    // Unsharing takes the folder away.
    EXPECT_EQ(cds(ns, "X_UnshareFolder", "<Path>" + share + "</Path>").status, 200);
    EXPECT_FALSE(has(browse_children(ns, "127.0.0.1", "FS-Folder").body, folder));
    EXPECT_EQ(daemon.stop(), 0);
}

// The escaped res elements of a Browse answer as (protocolInfo, URL).
std::vector<std::pair<std::string, std::string>> res_elements(const std::string &body) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = body.find("&lt;res "); at != std::string::npos;
         at = body.find("&lt;res ", at + 1)) {
        const size_t start = body.find("&gt;", at);
        const size_t end = body.find("&lt;/res&gt;", at);
        if (start == std::string::npos || end == std::string::npos || end < start) break;
        const std::string attributes = body.substr(at, start - at);
        const size_t info = attributes.find("protocolInfo=&quot;");
        std::string protocol;
        if (info != std::string::npos) {
            const size_t from = info + 19;
            protocol = attributes.substr(from, attributes.find("&quot;", from) - from);
        }
        out.emplace_back(protocol, body.substr(start + 4, end - start - 4));
    }
    return out;
}

// Common players read the served resources from the start, as they do (ffmpeg asks for
// "Range: bytes=0-" first): a WAV file's L16 resource decodes to the file's samples, and an MP4
// file written with its movie box last plays whole with the file's duration.
TEST(MediaserverdShares, FfmpegPlaysTheL16AndMovieBoxLastResources) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    pu_testing::scratch_dir media;
    const std::string share = media.file("play") + "/";
    int status = -1;
    const std::string made = pu_testing::run_command(
        "mkdir -p " + shell_quote(share) + " && cd " + shell_quote(share) +
            " && ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
            "-ac 2 -c:a pcm_s16le tone.wav && ffmpeg -nostdin -v error -f lavfi -i "
            "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
            "-pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac -ac 2 clip.mp4 2>&1",
        &status);
    ASSERT_EQ(status, 0) << made;
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>").status, 200);
    std::string folder;
    for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
        folder = first_container_id(browse_children(ns, "127.0.0.1", "FS-Folder").body);
        if (folder.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(folder.empty()) << daemon.output();
    const answer two = wait_for_items(ns, folder, 2);
    ASSERT_EQ(items(two.body), 2) << two.body;

    std::string l16, mp4;
    for (const auto &[protocol, uri] : res_elements(two.body)) {
        if (l16.empty() && has(protocol, ":audio/L16")) l16 = uri;
        if (mp4.empty() && has(protocol, ":video/mp4:")) mp4 = uri;
    }
    ASSERT_FALSE(l16.empty()) << "no L16 resource: " << two.body;
    ASSERT_FALSE(mp4.empty()) << "no MP4 resource: " << two.body;

    // The L16 stream, read as ffmpeg finds it (its type names the rate and channels), holds
    // the WAV file's samples.
    const std::string local = pu_testing::run_command(
        "ffmpeg -nostdin -v error -i " + shell_quote(share + "tone.wav") + " -f s16le - | wc -c");
    const std::string served =
        ns.run("timeout 60 ffmpeg -nostdin -v error -i " + shell_quote(l16) + " -f s16le - | wc -c",
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(atol(served.c_str()), atol(local.c_str())) << l16;
    EXPECT_GT(atol(local.c_str()), 300000L);

    // The MP4 plays to its end without errors and has the file's duration.
    const std::string played = ns.run(
        "timeout 60 ffmpeg -nostdin -v error -xerror -i " + shell_quote(mp4) + " -f null - 2>&1",
        &status);
    EXPECT_EQ(status, 0) << played;
    EXPECT_TRUE(played.empty()) << played;
    const std::string probe = " -v error -show_entries format=duration -of default=nw=1:nk=1 ";
    const double want =
        atof(pu_testing::run_command("ffprobe" + probe + shell_quote(share + "clip.mp4")).c_str());
    const double got = atof(ns.run("timeout 60 ffprobe" + probe + shell_quote(mp4)).c_str());
    EXPECT_GT(want, 1.5);
    EXPECT_NEAR(got, want, 0.05) << mp4;

    // VLC, headless and as an ordinary user (it refuses to run as root), decodes the MP4's
    // sound to its end (48 kHz stereo, 16-bit). VLC itself reads no audio/L16 over HTTP from
    // any server, so only ffmpeg plays the L16 resource.
    ASSERT_EQ(system("command -v cvlc > /dev/null"), 0)
        << "VLC is missing: install vlc-bin and vlc-plugin-base (scripts/install-deps)";
    const std::string out = media.file("vlc") + "/";
    ASSERT_EQ(system(("chmod o+x " + shell_quote(media.file(".")) + " && mkdir -p " +
                      shell_quote(out) + " && chmod 777 " + shell_quote(out))
                         .c_str()),
              0);
    const std::string vlc_log =
        ns.run("cd " + shell_quote(out) + " && HOME=" + shell_quote(out) +
                   " timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups cvlc -I "
                   "dummy --play-and-exit --no-video --aout afile --audiofile-file " +
                   shell_quote(out + "mp4.raw") + " --audiofile-format s16 --no-audiofile-wav " +
                   shell_quote(mp4) + " vlc://quit 2>&1",
               &status);
    EXPECT_EQ(status, 0) << vlc_log;
    const double seconds =
        static_cast<double>(pu_testing::read_file(out + "mp4.raw").size()) / (48000.0 * 2 * 2);
    EXPECT_NEAR(seconds, want, 0.1) << vlc_log;
    EXPECT_EQ(daemon.stop(), 0);
}

// A file named in Latin-1, as a box fed from older systems holds them: it is listed with a
// title of valid UTF-8, its path reads back to the bytes on disk, and it streams.
TEST(MediaserverdShares, ANameThatIsNotUtf8IsListedAndStreamed) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    pu_testing::scratch_dir media;
    const std::string share = media.file("music") + "/";
    const std::string latin1 = share + "caf\xE9.mp3";
    const std::string folder_latin1 = share + "\xE9t\xE9/";
    int status = -1;
    // Made without tags, so that the title comes from the name.
    pu_testing::run_command("mkdir -p " + shell_quote(share) +
                                " && ffmpeg -loglevel error -f lavfi -i sine=frequency=440:"
                                "duration=1 -map_metadata -1 -c:a libmp3lame -y " +
                                shell_quote(latin1) + " && mkdir " + shell_quote(folder_latin1) +
                                " && cp " + shell_quote(latin1) + " " +
                                shell_quote(folder_latin1 + "t.mp3"),
                            &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(conf.share_nothing());
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + share + "</Path>").status, 200);

    std::string folder;
    for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
        folder = first_container_id(browse_children(ns, "127.0.0.1", "FS-Folder").body);
        if (folder.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(folder.empty()) << daemon.output();
    const answer one = wait_for_items(ns, folder, 1);
    ASSERT_EQ(items(one.body), 1) << one.body << daemon.output();
    // The folder named in Latin-1 is listed with a readable title and holds its file.
    EXPECT_TRUE(has(one.body, "&lt;dc:title&gt;\xC3\xA9t\xC3\xA9&lt;/dc:title&gt;")) << one.body;
    const std::string inner = first_container_id(one.body);
    ASSERT_FALSE(inner.empty()) << one.body;
    EXPECT_EQ(items(wait_for_items(ns, inner, 1).body), 1) << daemon.output();
    EXPECT_TRUE(has(one.body, "&lt;dc:title&gt;caf\xC3\xA9&lt;/dc:title&gt;")) << one.body;

    // The answer is one well-formed document, as a control point's parser reads it.
    const std::string saved = media.file("browse.xml");
    ASSERT_TRUE(pu_testing::write_file(saved, one.body));
    pu_testing::run_command("xmllint --noout " + shell_quote(saved), &status);
    EXPECT_EQ(status, 0) << one.body;

    const std::string res = first_res_url(one.body);
    ASSERT_FALSE(res.empty()) << one.body;
    const answer whole = request(ns, res);
    EXPECT_EQ(whole.status, 200) << res << daemon.output();
    EXPECT_EQ(whole.body, pu_testing::read_file(latin1));

    // A rescan finds the stored path equal to the file's: the item stays the same one.
    EXPECT_EQ(cds(ns, "X_SyncDirectory", "<Path>" + share + "</Path>").status, 200);
    usleep(500 * 1000);
    const answer again = wait_for_items(ns, folder, 1);
    EXPECT_EQ(items(again.body), 1) << again.body;
    EXPECT_EQ(first_item_id(again.body), first_item_id(one.body)) << again.body;
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
