// The M3U reader over a table of playlists written into a scratch share: extended and plain
// forms, relative, absolute, file and http entries, "#EXTINF:" lines that are ignored, Shift_JIS
// named by the environment and found by detection, and entries that leave the shared folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crawler/pplaylist_m3u.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

// "日本語の曲名です" (a Japanese song title) in Shift_JIS and in UTF-8; long enough for the
// detector to be sure.
const std::string kSjis =
    "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x8b\xc8\x96\xbc\x82\xc5\x82\xb7\x81\x42\x82\xb1\x82\xea"
    "\x82\xcd\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7";
// Must stay the same text as kSjis: the titles read from kSjis bytes are compared with this string
// byte for byte, so a change to one needs the same change to the other.
const std::string kUtf8 =
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x9b\xb2\xe5\x90\x8d\xe3\x81\xa7\xe3"
    "\x81\x99\xe3\x80\x82\xe3\x81\x93\xe3\x82\x8c\xe3\x81\xaf\xe3\x83\x86\xe3\x82\xb9\xe3\x83"
    "\x88\xe3\x81\xa7\xe3\x81\x99";

// A copy of one pplaylist_m3u_entry that owns its strings, so results outlive the next reading
// into the shared array. A title that is literally "<null>" could not be told from a missing one.
struct entry {
    std::string uri;
    int duration;
    std::string title;  // "<null>" when none
    bool operator==(const entry &o) const {
        return uri == o.uri && duration == o.duration && title == o.title;
    }
};

// Lets a failed comparison print the entries readably. It has to be in the namespace of entry,
// where gtest finds it through the argument's type.
std::ostream &operator<<(std::ostream &os, const entry &e) {
    return os << "{" << e.uri << ", " << e.duration << ", " << e.title << "}";
}

// Sets up one shared folder with "private" beside it, not inside it, so that paths and links can
// leave the share and still name a real folder.
class PplaylistM3u : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the caller's environment would otherwise decide the character set
        // in tests that expect detection.
        unsetenv(PPLAYLIST_M3U_ENCODING_VARIABLE);
        share_ = dir_.file("share");
        // Only "music" and "private" are made. The audio files named in the playlists mostly do
        // not exist, so the expected results also show that an entry need not exist to be kept.
        ASSERT_EQ(system(("mkdir -p " + pu_testing::shell_quote(share_ + "/music") + " " +
                          pu_testing::shell_quote(dir_.file("private")))
                             .c_str()),
                  0);
        pu_str_array_init(&shares_);
        ASSERT_TRUE(pu_str_array_cato(&shares_, (share_ + "/").c_str()));
        pu_array_init(&entries_, sizeof(pplaylist_m3u_entry));
    }
    void TearDown() override {
        // The entries hold URIs and titles of their own, so they are released by the reader's own
        // function and not by a plain pu_array_free.
        pplaylist_m3u_entry_array_free(&entries_);
        pu_str_array_free(&shares_);
        unsetenv(PPLAYLIST_M3U_ENCODING_VARIABLE);
    }
    // Writes the text as a playlist in the share, reads it back and turns the entries into
    // comparable values. The copying happens whether or not the reading succeeded, because tests
    // also check what a failed reading leaves behind.
    bool read(const std::string &text, std::vector<entry> *out,
              const std::string &name = "music/list.m3u") {
        const std::string path = share_ + "/" + name;
        EXPECT_TRUE(pu_testing::write_file(path, text));
        const bool ok = pplaylist_m3u_read(path.c_str(), true, &entries_, &shares_);
        out->clear();
        for (uint32_t i = 0; i < pu_array_count(&entries_); ++i) {
            auto *e = static_cast<pplaylist_m3u_entry *>(pu_array_get_pos(&entries_, i));
            pu_uchar_array s;
            pu_uchar_array_init(&s);
            EXPECT_TRUE(pu_uri_to_string(&e->uri, &s));
            // The URI text is copied into a std::string before s is freed below. A null title must
            // be replaced here, since a std::string cannot be built from a null pointer.
            out->push_back({pu_uchar_array_str(&s), e->duration, e->title ? e->title : "<null>"});
            pu_array_free(&s);
        }
        return ok;
    }
    // The argument must already be percent-escaped, as in "music/with%20space.mp3"; nothing is
    // escaped here, neither it nor the share's path.
    std::string file_uri(const std::string &rest) { return "file://" + share_ + "/" + rest; }

    pu_testing::scratch_dir dir_;
    std::string share_;
    pu_str_array shares_;
    pu_array entries_;
};

TEST_F(PplaylistM3u, TableOfPlaylists) {
    struct row {
        const char *name;
        std::string text;
        bool ok;
        std::vector<entry> expected;
    };
    const std::string own = share_ + "/music/";
    // A duration and title serve one entry only, so b.mp3 in the first row falls back to -1 and no
    // title. From share/music/, "../../private" climbs to the share's parent and then into the
    // sibling folder; the "%2e%2e" entry does the same with escaped dots and climbs one level
    // further. An entry naming the host "elsewhere" is skipped even though its path lies in the
    // share.
    const std::vector<row> rows = {
        {"extended with titles, a second entry without its own #EXTINF",
         "#EXTM3U\r\n#EXTINF:123,First Song\r\na.mp3\r\n\r\nb.mp3\r\n",
         true,
         {{file_uri("music/a.mp3"), 123, "First Song"}, {file_uri("music/b.mp3"), -1, "<null>"}}},
        {"plain form: #EXTINF before #EXTM3U is a comment",
         "#EXTINF:5,Not a title\na.mp3\n#EXTM3U\n#EXTINF:7,Later\nb.mp3\n",
         true,
         {{file_uri("music/a.mp3"), -1, "<null>"}, {file_uri("music/b.mp3"), 7, "Later"}}},
        {"bad #EXTINF lines set neither duration nor title",
         "#EXTM3U\n#EXTINF:abc,Bad\na.mp3\n#EXTINF:12\nb.mp3\n#EXTINF:-1,Stream\nc.mp3\n",
         true,
         {{file_uri("music/a.mp3"), -1, "<null>"},
          {file_uri("music/b.mp3"), -1, "<null>"},
          {file_uri("music/c.mp3"), -1, "Stream"}}},
        {"http entries unchanged, absolute and escaped paths",
         "#EXTM3U\n#EXTINF:60,Radio\nhttp://radio.example/live?x=1\n" + own +
             "with space.mp3\n# a comment\n",
         true,
         {{"http://radio.example/live?x=1", 60, "Radio"},
          {file_uri("music/with%20space.mp3"), -1, "<null>"}}},
        {"dot segments inside the share are resolved",
         "./a.mp3\n../other/./b.mp3\n",
         true,
         {{file_uri("music/a.mp3"), -1, "<null>"}, {file_uri("other/b.mp3"), -1, "<null>"}}},
        {"entries outside the shares are skipped",
         "../../private/secret.mp3\n/etc/passwd\nfile:///etc/passwd\nfile://elsewhere" + own +
             "a.mp3\n" + file_uri("music/%2e%2e/%2e%2e/../private/x.mp3") + "\n" +
             file_uri("music/ok.mp3") + "\nkept.mp3\n",
         true,
         {{file_uri("music/ok.mp3"), -1, "<null>"}, {file_uri("music/kept.mp3"), -1, "<null>"}}},
        {"an unparsable URI fails and keeps what came before",
         "a.mp3\nhttp://[broken/x\nb.mp3\n",
         false,
         {{file_uri("music/a.mp3"), -1, "<null>"}}},
        {"a line longer than 511 bytes ends the reading",
         "a.mp3\n" + std::string(600, 'x') + "\nb.mp3\n",
         true,
         {{file_uri("music/a.mp3"), -1, "<null>"}}},
    };
    // The rows reuse one playlist file and one entry array, so each comparison also shows that a
    // reading replaces the entries of the one before. EXPECT lets the later rows run after a
    // failure.
    for (const auto &r : rows) {
        std::vector<entry> got;
        EXPECT_EQ(read(r.text, &got), r.ok) << r.name;
        EXPECT_EQ(got, r.expected) << r.name;
    }
}

TEST_F(PplaylistM3u, EncodingByEnvironmentAndByDetection) {
    pu_testing::log_capture log;
    const std::string text = "#EXTM3U\n#EXTINF:10," + kSjis + "\n" + kSjis + ".mp3\n";
    std::vector<entry> got;
    // CP932 is the Windows form of Shift_JIS. The same bytes serve as title and file name, so one
    // reading converts both.
    setenv(PPLAYLIST_M3U_ENCODING_VARIABLE, "CP932", 1);
    ASSERT_TRUE(read(text, &got));
    // Has to stop the test when it fails, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, kUtf8);
    EXPECT_TRUE(log.contains("I: pplaylist_m3u: PPLAYLIST_M3U_ENCODING is 'CP932'"));

    unsetenv(PPLAYLIST_M3U_ENCODING_VARIABLE);
    ASSERT_TRUE(read(text, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, kUtf8);
    // These are the first three bytes of kUtf8, so the file name was converted to UTF-8 before it
    // was escaped; escaping the original bytes would give "%93%fa".
    EXPECT_NE(got[0].uri.find("/music/%e6%97%a5"), std::string::npos) << got[0].uri;
    EXPECT_TRUE(log.contains("PPLAYLIST_M3U_ENCODING is ''"));

    // Named UTF-8: no conversion, but invalid sequences are dropped.
    setenv(PPLAYLIST_M3U_ENCODING_VARIABLE, "UTF-8", 1);
    // The bytes ff and fe occur nowhere in UTF-8. Dropping just these two leaves "ok" directly
    // followed by the valid text.
    ASSERT_TRUE(read("#EXTM3U\n#EXTINF:1,ok\xff\xfe" + kUtf8 + "\na.mp3\n", &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "ok" + kUtf8);

    // A character set that does not exist fails the reading.
    setenv(PPLAYLIST_M3U_ENCODING_VARIABLE, "NO-SUCH-CHARSET", 1);
    // The playlist is plain ASCII and needs no conversion, yet it still fails and yields no
    // entries.
    EXPECT_FALSE(read("a.mp3\n", &got));
    EXPECT_TRUE(got.empty());
}

// A playlist of the most entries is read whole; one entry more fails the reading, which keeps
// the entries read until then and says why.
TEST_F(PplaylistM3u, EntryCountIsBounded) {
    pu_testing::log_capture log;
    std::string text;
    for (uint32_t i = 0; i < PPLAYLIST_M3U_MAX_ENTRIES; ++i) text += "http://h/x\n";
    std::vector<entry> got;
    EXPECT_TRUE(read(text, &got));
    EXPECT_EQ(got.size(), PPLAYLIST_M3U_MAX_ENTRIES);
    // Must come before the second reading, since the capture goes on collecting and the warning
    // expected below contains this word.
    EXPECT_FALSE(log.contains("entries"));
    EXPECT_FALSE(read(text + "http://h/last\n", &got));
    EXPECT_EQ(got.size(), PPLAYLIST_M3U_MAX_ENTRIES);
    // The number is spelled out, so a change to PPLAYLIST_M3U_MAX_ENTRIES needs a change here too.
    EXPECT_TRUE(log.contains("W: pplaylist_m3u: more than 65536 entries")) << log.all();
}

TEST_F(PplaylistM3u, SymlinkOutOfTheShareAndRelativePlaylist) {
    ASSERT_TRUE(pu_testing::write_file(dir_.file("private/secret.mp3"), "x"));
    // The link's path lies inside the share and only its target is outside, so comparing path text
    // alone would let it through. The target is created first so that the link can be resolved.
    ASSERT_EQ(
        symlink(dir_.file("private/secret.mp3").c_str(), (share_ + "/music/link.mp3").c_str()), 0);
    std::vector<entry> got;
    ASSERT_TRUE(read("link.mp3\nreal.mp3\n", &got));
    EXPECT_EQ(got, (std::vector<entry>{{file_uri("music/real.mp3"), -1, "<null>"}}));

    // A playlist named by a relative path cannot resolve relative entries.
    ASSERT_TRUE(pu_testing::write_file(share_ + "/rel.m3u", "a.mp3\n"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Makes "rel.m3u" openable from the working folder, so the failure comes from the relative
    // name and not from a missing file.
    ASSERT_EQ(chdir(share_.c_str()), 0);
    // Not an ASSERT: a failure here must still reach the chdir that restores the working folder
    // for later tests.
    EXPECT_FALSE(pplaylist_m3u_read("rel.m3u", true, &entries_, &shares_));
    ASSERT_EQ(chdir(cwd), 0);

    // No shares: every local entry is skipped; a missing file fails.
    EXPECT_TRUE(pplaylist_m3u_read((share_ + "/rel.m3u").c_str(), true, &entries_, nullptr));
    EXPECT_EQ(pu_array_count(&entries_), 0u);
    EXPECT_FALSE(pplaylist_m3u_read(dir_.file("missing.m3u").c_str(), true, &entries_, &shares_));
}

}  // namespace
