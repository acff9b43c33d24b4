// The external thumbnailer with real programs (small shell scripts and ffmpeg) and a real
// transcoding cache: the command file's words, its trust checks and limits, the arguments the
// program gets (placeholders, no shell, no environment), the queue (newest first, no
// duplicates), the pictures and empty pictures the cache receives for every outcome of a run
// (success, error status, kill, no picture, no program, the time limit), the skip of files
// tried before, and the lifecycle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_cds_thumbnailer.h"
#include "util/pu_file.h"
#include "util/pu_time.h"

namespace {

using pu_testing::read_file;
using pu_testing::shell_quote;
using pu_testing::write_file;

// A fixed time in the past that the test videos get unless a test passes another. The tests
// compare the modification time of the cached picture with it, so a match cannot come from the
// moment the test ran.
constexpr int32_t kMtime = 1296705906;

// Copies the C array into a vector, so that gtest can compare a whole word list at once and print
// both sides when they differ.
std::vector<std::string> words_of(const pu_str_array *a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a->list); ++i) {
        out.emplace_back(pu_str_array_get_pos(a, i));
    }
    return out;
}

// Splits at line feeds. A final line feed adds no empty entry, but a blank line in the middle
// does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // On a last line without a line feed, end is npos and end - start is a huge count, which
        // substr cuts to the rest of the text. The break below must come before end + 1, which
        // would wrap to 0.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Waits (at most ten seconds) until done() holds.
bool eventually(const std::function<bool()> &done) {
    // steady_clock is read directly from the standard library, so the limit stays ten real seconds
    // even while a test has put another clock reader into pu_time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return done();
}

// Collects what the listener reports. The worker appends while the test polls count(), so both
// take the lock; the tests read paths and user directly only after they have stopped the worker.
struct listener_record {
    std::mutex lock;
    std::vector<std::string> paths;
    void *user = nullptr;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return paths.size();
    }
};

// The user pointer is the record itself. It is stored as well, so that a test can check that the
// pointer given at registration is the one handed back.
void record_listener(pmsd_cds_thumbnailer *, const char *path, void *user) {
    auto *r = static_cast<listener_record *>(user);
    std::lock_guard<std::mutex> g(r->lock);
    r->paths.emplace_back(path);
    r->user = user;
}

// Builds the real chain below the thumbnailer: a database, a cacher on it and the thumbnailer on
// the cacher, all with their files in one scratch folder. SetUp does not start the worker: each
// test first sets a command line if it needs one, then calls start(), since several tests need
// requests or settings in place before anything runs.
class Thumbnailer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string db_path = dir_.file("cache.db");
        // Starts at -1 so that a command that reports no status is not taken for a success.
        int status = -1;
        pu_testing::run_command(
            "sqlite3 -batch " + shell_quote(db_path + ".bak") + " < " +
                shell_quote(std::string(PU_TEST_SOURCE_DIR) + "/../../cdsrdb/kv/prdb_data.sql"),
            &status);
        ASSERT_EQ(status, 0);
        db_ = prdb_sqlite_create(db_path.c_str());
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pmsd_cacher_init(&cacher_));
        pmsd_cacher_set_db(&cacher_, db_);
        ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher_, dir_.file("cache").c_str()));
        ASSERT_TRUE(pmsd_cacher_set_temp_dir(&cacher_, dir_.file("temp").c_str()));
        ASSERT_TRUE(pmsd_cacher_prepare(&cacher_));
        // The thumbnailer gets a pointer to cacher_, so the cacher has to be prepared before this
        // and kept until the thumbnailer is freed.
        ASSERT_TRUE(pmsd_cds_thumbnailer_init(&thumbnailer_, this, &cacher_));
        ASSERT_TRUE(
            pmsd_cds_thumbnailer_add_event_listener(&thumbnailer_, record_listener, &listener_));
        log_ = dir_.file("runs.log");
    }
    void TearDown() override {
        // Freed in the reverse order of SetUp, users before what they use. gtest also calls
        // TearDown after a failed assertion in SetUp, so db_ can still be null here.
        pmsd_cds_thumbnailer_free(&thumbnailer_);
        pmsd_cacher_free(&cacher_);
        if (db_ != nullptr) prdb_free(db_);
    }

    // An executable script whose body runs after it logged its arguments, one per line, and a
    // line "--" to runs.log.
    std::string script(const std::string &name, const std::string &body) {
        const std::string path = dir_.file(name);
        // printf repeats its format for each argument, so "$@" gives one line per argument with
        // spaces and quotes intact. The log is opened for appending because the runs of all
        // scripts of a test share it. EXPECT is used here because an ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shell_quote(log_) +
                                         "\necho -- >> " + shell_quote(log_) + "\n" + body));
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    // The command line from words (through a command file, as the server configures it).
    void command(const std::vector<std::string> &words) {
        std::string text;
        for (const auto &w : words) text += w + "\n";
        const std::string path = dir_.file("thumbnailer.conf");
        ASSERT_TRUE(write_file(path, text));
        // Set explicitly so that the umask has no say: a file that group or others may write is
        // refused as a command file.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, path.c_str()));
        // The load also returns true for a file it does not trust and ignores, so only the
        // comparison of the words proves that the command line was taken.
        ASSERT_EQ(words_of(&thumbnailer_.command), words);
    }
    std::string video(const std::string &name, int32_t mtime = kMtime) {
        const std::string path = dir_.file(name);
        // The scripts do not decode their input, so any bytes will do. The time has to be set
        // after the write, which would itself change it.
        EXPECT_TRUE(write_file(path, "not really a video"));
        EXPECT_TRUE(pu_file_set_time(path.c_str(), mtime));
        return path;
    }
    // The cached picture of path ("" when none) and its modification time.
    bool cached(const std::string &path, std::string *content, int32_t *mtime) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // Without an entry, *content and *mtime keep what the caller put there. An empty picture
        // is an entry too, so the return value is what tells "tried and failed" from "not tried
        // yet".
        const bool found = pmsd_cacher_lookup(&cacher_, path.c_str(), "H0.jpg", &out);
        pu_file_status status{};
        if (found) {
            *content = read_file(pu_uchar_array_str(&out));
            EXPECT_TRUE(pu_file_get_status(pu_uchar_array_str(&out), &status));
            *mtime = status.mtime;
        }
        pu_array_free(&out);
        return found;
    }
    // The argument lists of the runs so far.
    std::vector<std::vector<std::string>> runs() {
        // Starts with one open list. Each "--" closes the current list and opens the next, so one
        // unfinished list is left at the end and is dropped: "a", "b", "--", "c", "--" gives {a,
        // b}, {c} and {}, and then two runs. A run that has not yet logged its "--" is therefore
        // not counted, and no argument may itself be "--".
        std::vector<std::vector<std::string>> out(1);
        for (const auto &line : lines_of(read_file(log_))) {
            if (line == "--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        out.pop_back();
        return out;
    }
    void start() { ASSERT_TRUE(pmsd_cds_thumbnailer_start(&thumbnailer_)); }
    // Requests path and waits until the cache has an entry for it.
    void make(const std::string &path) {
        ASSERT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, path.c_str(), "FS-9"));
        std::string content;
        int32_t mtime = 0;
        // An empty picture satisfies this as well, so make() also returns after a failed run. The
        // entry says nothing about the listener, for which the tests wait separately.
        ASSERT_TRUE(eventually([&] { return cached(path, &content, &mtime); })) << path;
    }

    pu_testing::scratch_dir dir_;
    prdb *db_ = nullptr;
    // The braces zero both C structs, so their fields have defined values even when SetUp stops
    // before the init calls and TearDown runs.
    pmsd_cacher cacher_{};
    pmsd_cds_thumbnailer thumbnailer_{};
    listener_record listener_;
    std::string log_;
};

TEST(ThumbnailerCommandText, OneWordPerLine) {
    // The longest line that is accepted. The cases put it next to the same word with one more
    // byte, and next to one with a carriage return, which does not count towards the length.
    const std::string long_word(255, 'w');
    std::string many;
    // One word more than the limit of 256.
    for (int i = 0; i < 257; ++i) many += "x\n";
    const struct {
        const char *what;
        // A std::string rather than a C string because of the NUL case: its 17 bytes are the 14 of
        // the first line with its line feed, then "-", NUL and "x". A plain literal would end at
        // the NUL.
        std::string text;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"five lines",
         "/usr/bin/grab\n-i\n[[IN]]\n-o\n[[OUT]]\n",
         true,
         {"/usr/bin/grab", "-i", "[[IN]]", "-o", "[[OUT]]"}},
        {"carriage returns, blank lines, no last line feed",
         "\n/usr/bin/grab\r\n\r\n-q\n\n[[OUT]]",
         true,
         {"/usr/bin/grab", "-q", "[[OUT]]"}},
        {"spaces stay inside a word",
         "/usr/bin/grab\n-vf scale=160:-1\n",
         true,
         {"/usr/bin/grab", "-vf scale=160:-1"}},
        {"empty", "", true, {}},
        {"a line of 255 bytes", long_word + "\n", true, {long_word}},
        {"a line of 256 bytes is an error, not the end of the list",
         "/usr/bin/grab\n" + long_word + "w\n[[OUT]]\n",
         false,
         {}},
        {"a line of 255 bytes and a carriage return", long_word + "\r\n", true, {long_word}},
        {"a NUL byte", std::string("/usr/bin/grab\n-\0x\n", 17), false, {}},
        {"more than 256 words", many, false, {}},
    };
    pu_str_array words;
    pu_str_array_init(&words);
    for (const auto &c : cases) {
        // A word is already in the array before each parse, so an equal list afterwards shows that
        // the parser replaces the content and does not append to it.
        ASSERT_TRUE(pu_str_array_cato(&words, "left over"));
        EXPECT_EQ(pmsd_cds_thumbnailer_parse_command(c.text.data(), c.text.size(), &words), c.ok)
            << c.what;
        // After a failed parse the content of the array is left unchecked; the next round adds its
        // word and parses again.
        if (c.ok) {
            EXPECT_EQ(words_of(&words), c.words) << c.what;
        }
    }
    pu_str_array_free(&words);
}

TEST_F(Thumbnailer, CommandFileIsReadOnlyWhenTrusted) {
    const std::string path = dir_.file("thumbnailer.conf");
    const std::vector<std::string> good = {"/usr/bin/grab", "[[IN]]", "[[OUT]]"};
    {
        pu_testing::log_capture log;
        // The file does not exist yet. That means no thumbnails, not an error, so the load returns
        // true and leaves the command line empty.
        EXPECT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, path.c_str()));
        EXPECT_TRUE(log.contains("disabled : video thumbnail"));
        EXPECT_TRUE(words_of(&thumbnailer_.command).empty());
    }
    ASSERT_TRUE(write_file(path, "/usr/bin/grab\n[[IN]]\n[[OUT]]\n"));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, path.c_str()));
    EXPECT_EQ(words_of(&thumbnailer_.command), good);

    // Each refusal keeps the command line that was set. A file that is not trusted only
    // leaves the thumbnails off; a trusted file that does not read is an error.
    const std::string other = dir_.file("other.conf");
    const struct {
        const char *what;
        // 0646 lets others write and 0664 lets the group write, so these two files are refused for
        // their mode. The two files with 0644 pass that check and are refused for their content,
        // hence the different results.
        mode_t mode;
        std::string text;
        bool result;
        const char *logged;
    } refused[] = {
        {"writable by others", 0646, "/tmp/evil\n", true, "writable by other users"},
        {"writable by the group", 0664, "/tmp/evil\n", true, "writable by other users"},
        {"an over-long line", 0644, "/usr/bin/grab\n" + std::string(300, 'x') + "\n", false,
         "longer than 255 bytes"},
        {"too large", 0644, std::string(PMSD_CDS_THUMBNAILER_MAX_FILE_SIZE + 1, 'x'), false,
         "larger than"},
    };
    for (const auto &r : refused) {
        ASSERT_TRUE(write_file(other, r.text));
        // Needed in each round, because rewriting an existing file keeps the mode that the
        // previous case gave it.
        ASSERT_EQ(chmod(other.c_str(), r.mode), 0);
        pu_testing::log_capture log;
        EXPECT_EQ(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, other.c_str()), r.result)
            << r.what;
        EXPECT_TRUE(log.contains(r.logged)) << r.what << log.all();
        EXPECT_TRUE(log.contains("not used")) << r.what << log.all();
        // This is the real proof of a refusal: the first two cases return true, just as an
        // accepted file would.
        EXPECT_EQ(words_of(&thumbnailer_.command), good) << r.what;
    }
    {
        pu_testing::log_capture log;
        EXPECT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, dir_.path().c_str()));
        EXPECT_TRUE(log.contains("is not a regular file")) << log.all();
        EXPECT_EQ(words_of(&thumbnailer_.command), good);
    }
    // A link is followed, and the file it names is examined.
    ASSERT_TRUE(write_file(other, "/usr/bin/other\n"));
    // The mode of the file behind the link is what counts. It is writable by others, so the load
    // returns true and the earlier words stay.
    ASSERT_EQ(chmod(other.c_str(), 0666), 0);
    const std::string link = dir_.file("link.conf");
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    EXPECT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, link.c_str()));
    EXPECT_EQ(words_of(&thumbnailer_.command), good);
}

TEST_F(Thumbnailer, CommandFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string path = dir_.file("thumbnailer.conf");
    ASSERT_TRUE(write_file(path, "/usr/bin/grab\n"));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Any owner other than the user running the test will do; that user is root here. The mode
    // stays 0644, so the owner alone decides, and giving the file back to root below makes the
    // same file acceptable.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, path.c_str()));
    EXPECT_TRUE(words_of(&thumbnailer_.command).empty());
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(pmsd_cds_thumbnailer_load_command_file(&thumbnailer_, path.c_str()));
    EXPECT_EQ(words_of(&thumbnailer_.command), std::vector<std::string>{"/usr/bin/grab"});
}

TEST_F(Thumbnailer, ProgramGetsTheWordsWithThePlaceholdersReplaced) {
    const std::string env = dir_.file("env");
    // ${NAME-unset} prints "unset" when the variable does not exist, which shows what environment
    // the program got. The loop leaves the last argument in out, and that is where the command
    // below puts the output path.
    const std::string program =
        script("grab", "printf '%s\\n' \"${PMSD_THUMBNAILER_TEST-unset}\" > " + shell_quote(env) +
                           "\nfor a; do out=$a; done\nprintf 'JPEG' > \"$out\"\n");
    // Covers a placeholder that is a whole word, one used twice, and two inside a single word with
    // other text between them.
    command({program, "-x", "[[IN]]", "-y", "[[IN]]=[[OUT]]", "[[OUT]]"});
    // Set in the test process before the start, so a program that inherited the environment would
    // print "inherited".
    setenv("PMSD_THUMBNAILER_TEST", "inherited", 1);
    // A name that a shell would take apart: it must reach the program as one argument.
    const std::string clip = video("it's a \"clip\" $(touch pwned) `x`;*.mpg");
    start();
    make(clip);
    ASSERT_TRUE(eventually([&] { return listener_.count() == 1; }));
    // Stopped before the results are read, so that the listener's record can be used below without
    // its lock.
    pmsd_cds_thumbnailer_stop(&thumbnailer_);
    unsetenv("PMSD_THUMBNAILER_TEST");

    const auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    const auto &args = all[0];
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-x");
    EXPECT_EQ(args[1], clip);
    EXPECT_EQ(args[2], "-y");
    // The output name is chosen by the thumbnailer, so the test takes it from the last argument
    // and checks its folder, its ending and its reuse inside args[3].
    const std::string out = args[4];
    // rfind with position 0 tries the start of the string only, so a result of 0 means that out
    // begins with the temp folder.
    EXPECT_EQ(out.rfind(dir_.file("temp") + "/", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), ".jpg");
    EXPECT_EQ(args[3], clip + "=" + out);
    EXPECT_FALSE(pu_testing::file_exists(dir_.file("pwned")));
    EXPECT_FALSE(pu_testing::file_exists(out));  // moved into the cache
    EXPECT_EQ(read_file(env), "unset\n");        // an empty environment

    std::string content;
    int32_t mtime = 0;
    ASSERT_TRUE(cached(clip, &content, &mtime));
    EXPECT_EQ(content, "JPEG");
    // The picture carries the time of the video, not the time it was made. That is how a later
    // request can tell whether the picture is still current.
    EXPECT_EQ(mtime, kMtime);
    ASSERT_EQ(listener_.count(), 1u);
    EXPECT_EQ(listener_.paths[0], clip);
    EXPECT_EQ(listener_.user, &listener_);
}

TEST_F(Thumbnailer, QueueServesTheNewestFirstAndEachPathOnce) {
    const std::string program = script("grab", "printf 'JPEG' > \"$2\"\n");
    command({program, "[[IN]]", "[[OUT]]"});
    const std::string a = video("a.mpg"), b = video("b.mpg"), c = video("c.mpg");
    // Five requests for three files, all made before the start so that the queue alone decides the
    // order. The first mentions are a, b, c, and newest first gives c, b, a. The second request
    // for b does not move it to the front, or the order would be b, c, a.
    for (const auto &p : {a, b, a, c, b}) {
        ASSERT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, p.c_str(), "FS-1"));
    }
    start();
    ASSERT_TRUE(eventually([&] { return listener_.count() == 3; }));
    const auto all = runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0][0], c);
    EXPECT_EQ(all[1][0], b);
    EXPECT_EQ(all[2][0], a);
    // A file whose picture is current is not made again; a changed one is.
    pmsd_cds_thumbnailer_request(&thumbnailer_, a.c_str(), "FS-1");
    // The picture in the cache still has kMtime, so the new time makes it out of date. The
    // unchanged a, requested again as well, must not add a run: the fourth run is the one for b.
    ASSERT_TRUE(pu_file_set_time(b.c_str(), kMtime + 60));
    pmsd_cds_thumbnailer_request(&thumbnailer_, b.c_str(), "FS-1");
    ASSERT_TRUE(eventually([&] { return listener_.count() == 4; }));
    pmsd_cds_thumbnailer_stop(&thumbnailer_);
    ASSERT_EQ(runs().size(), 4u);
    EXPECT_EQ(runs()[3][0], b);
    std::string content;
    int32_t mtime = 0;
    ASSERT_TRUE(cached(b, &content, &mtime));
    EXPECT_EQ(mtime, kMtime + 60);
}

TEST_F(Thumbnailer, FailedRunsLeaveAnEmptyPictureAndPublishNothing) {
    // In the scripts "$2" is the output path, the second word after the program. "$$" is the
    // shell's own process id, so that case ends by a signal instead of an exit status.
    const struct {
        const char *what;
        std::string body;
        bool program;  // false: the first word names nothing
    } cases[] = {
        {"an error status after writing a picture", "printf 'JPEG' > \"$2\"\nexit 3\n", true},
        {"killed after writing a picture", "printf 'JPEG' > \"$2\"\nkill -9 $$\n", true},
        {"no picture", "exit 0\n", true},
        {"an empty picture", ": > \"$2\"\n", true},
        {"no program", "", false},
    };
    // Gives each case a video of its own. With a shared one, the empty picture of the first case
    // would make the later requests be skipped.
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "case" + std::to_string(n++);
        const std::string program =
            c.program ? script(name + ".sh", c.body) : dir_.file("missing-program");
        command({program, "[[IN]]", "[[OUT]]"});
        const std::string clip = video(name + ".mpg");
        // The capture is made and dropped while no worker runs, since it resets the log.
        pu_testing::log_capture log;
        start();
        make(clip);
        // A value no case produces, so that the empty string checked below must have come from the
        // cache.
        std::string content = "?";
        int32_t mtime = 0;
        EXPECT_TRUE(cached(clip, &content, &mtime)) << c.what;
        EXPECT_EQ(content, "") << c.what;
        EXPECT_EQ(mtime, kMtime) << c.what;
        // The entry in the cache may be visible before the message is in the log, so the message
        // is waited for.
        EXPECT_TRUE(eventually([&] { return log.contains("failed to create thumbnail"); }))
            << c.what;
        pmsd_cds_thumbnailer_stop(&thumbnailer_);
        EXPECT_EQ(listener_.count(), 0u) << c.what;
    }
    // A file tried before is skipped until it changes.
    const size_t before = runs().size();
    const std::string program = script("good.sh", "printf 'JPEG' > \"$2\"\n");
    command({program, "[[IN]]", "[[OUT]]"});
    start();
    const std::string tried = dir_.file("case0.mpg");
    ASSERT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, tried.c_str(), "FS-1"));
    // A run that must not happen cannot be waited for, so the worker gets half a second in which
    // it could have started one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(runs().size(), before);
    // One second of difference is enough to count as a change.
    ASSERT_TRUE(pu_file_set_time(tried.c_str(), kMtime + 1));
    ASSERT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, tried.c_str(), "FS-1"));
    ASSERT_TRUE(eventually([&] { return listener_.count() == 1; }));
    std::string content;
    int32_t mtime = 0;
    ASSERT_TRUE(cached(tried, &content, &mtime));
    EXPECT_EQ(content, "JPEG");
    EXPECT_EQ(mtime, kMtime + 1);
}

// The monotonic clock running a thousand times faster than the real one from the moment the
// reader is set, so that the thirty-second limit passes in a few tens of milliseconds.
timespec g_fast_base;
// Takes the place of clock_gettime for pu_time. Errors and clocks other than the monotonic one are
// passed through unchanged.
int fast_clock(clockid_t clock, timespec *out) {
    const int r = clock_gettime(clock, out);
    if (r != 0 || clock != CLOCK_MONOTONIC) return r;
    const int64_t base = g_fast_base.tv_sec * 1000000000LL + g_fast_base.tv_nsec;
    const int64_t now = out->tv_sec * 1000000000LL + out->tv_nsec;
    // Only the time since the base is stretched. With a base of 100 s, a real 100.03 s becomes 100
    // + 0.03 * 1000 = 130 s, so thirty seconds pass in 30 ms.
    const int64_t fast = base + (now - base) * 1000;
    out->tv_sec = fast / 1000000000LL;
    out->tv_nsec = fast % 1000000000LL;
    return 0;
}

TEST_F(Thumbnailer, ProgramThatOverrunsTheTimeLimitIsKilled) {
    // exec: the process that is killed is the sleeper itself, so nothing outlives the test.
    const std::string program = script("slow.sh", "printf 'JPEG' > \"$2\"\nexec sleep 60\n");
    command({program, "[[IN]]", "[[OUT]]"});
    const std::string clip = video("slow.mpg");
    // The base has to be taken before the reader is set, since fast_clock subtracts it; with a
    // base of zero the whole clock value would be multiplied. The reader is set before the start
    // and taken away after the stop, so it does not change under a running worker.
    clock_gettime(CLOCK_MONOTONIC, &g_fast_base);
    pu_time_set_clock_reader(fast_clock);
    start();
    const auto begin = std::chrono::steady_clock::now();
    make(clip);
    pmsd_cds_thumbnailer_stop(&thumbnailer_);
    pu_time_set_clock_reader(nullptr);
    // Measured in real time. The script would sleep for 60 seconds, so ending within ten shows
    // that it was killed and did not finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    std::string content = "?";
    int32_t mtime = 0;
    ASSERT_TRUE(cached(clip, &content, &mtime));
    // The script wrote its picture before it slept, so an empty entry shows that the output of a
    // killed run is thrown away.
    EXPECT_EQ(content, "");
    EXPECT_EQ(listener_.count(), 0u);
}

TEST_F(Thumbnailer, RealFrameGrabber) {
    int status = -1;
    const std::string clip = dir_.file("clip.mp4");
    // Makes one second of a test pattern at ten frames a second, so the grabber has a true video
    // to decode.
    pu_testing::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1 "
        "-pix_fmt yuv420p " +
            shell_quote(clip) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(pu_file_set_time(clip.c_str(), kMtime));
    // No shell splits the words, so an option and its value are two entries. The scale keeps the
    // proportions: 320x240 becomes 160x120.
    command({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", "[[IN]]", "-frames:v", "1", "-vf",
             "scale=160:-1", "[[OUT]]"});
    start();
    make(clip);
    std::string content;
    int32_t mtime = 0;
    ASSERT_TRUE(cached(clip, &content, &mtime));
    ASSERT_GT(content.size(), 4u);
    EXPECT_EQ(content.substr(0, 2), "\xff\xd8");  // a JPEG start-of-image marker
    EXPECT_EQ(mtime, kMtime);
    ASSERT_TRUE(eventually([&] { return listener_.count() == 1; }));
}

TEST_F(Thumbnailer, LifecycleAndTheEmptyCommandLine) {
    // Without a command line nothing is queued and no worker runs.
    pu_thread thread;
    // The request is answered with true although it is dropped, so a caller need not know whether
    // thumbnails are switched on.
    EXPECT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, "/a.mpg", "FS-1"));
    EXPECT_EQ(pu_param_length(&thumbnailer_.pending), 0u);
    pmsd_cds_thumbnailer_stop(&thumbnailer_);  // before start: nothing
    ASSERT_TRUE(pmsd_cds_thumbnailer_start(&thumbnailer_));
    // The service counts as started even though it has no worker without a command line, so a
    // second start is refused and so is a listener added now.
    EXPECT_FALSE(pmsd_cds_thumbnailer_start(&thumbnailer_));
    EXPECT_FALSE(pmsd_cds_thumbnailer_get_thread(&thumbnailer_, &thread));
    EXPECT_FALSE(pmsd_cds_thumbnailer_add_event_listener(&thumbnailer_, record_listener, nullptr));
    pmsd_cds_thumbnailer_stop(&thumbnailer_);

    // Listeners are set before start; adding one again changes its user.
    listener_record other;
    // The same function is registered again with another user. The list keeps one entry, and the
    // run below is reported to other alone, while listener_ stays at zero.
    ASSERT_TRUE(pmsd_cds_thumbnailer_add_event_listener(&thumbnailer_, record_listener, &other));
    EXPECT_EQ(pu_array_count(&thumbnailer_.listeners), 1u);
    const std::string program = script("grab", "printf 'JPEG' > \"$2\"\n");
    command({program, "[[IN]]", "[[OUT]]"});
    ASSERT_TRUE(pmsd_cds_thumbnailer_start(&thumbnailer_));
    EXPECT_TRUE(pmsd_cds_thumbnailer_get_thread(&thumbnailer_, &thread));
    make(video("x.mpg"));
    ASSERT_TRUE(eventually([&] { return other.count() == 1; }));
    EXPECT_EQ(listener_.count(), 0u);
    pmsd_cds_thumbnailer_stop(&thumbnailer_);
    EXPECT_FALSE(pmsd_cds_thumbnailer_get_thread(&thumbnailer_, &thread));
    // Requests are accepted while stopped and worked once it starts again.
    const std::string later = video("later.mpg");
    ASSERT_TRUE(pmsd_cds_thumbnailer_request(&thumbnailer_, later.c_str(), "FS-2"));
    // Time enough for a run, had the stopped service made one; the count must still be 1
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(other.count(), 1u);
    ASSERT_TRUE(pmsd_cds_thumbnailer_start(&thumbnailer_));
    ASSERT_TRUE(eventually([&] { return other.count() == 2; }));
}

}  // namespace
