// Logging: the environment matrix (levels, include and exclude lists), destinations and output
// modes, line formats, hex dumps, callbacks and whole lines under concurrent logging.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

using pu_testing::read_file;
using pu_testing::scratch_dir;
using pu_testing::write_file;

// Drives the logger through its environment variables and setters, then compares the exact bytes
// that reach a file, a redirected stream or a recording callback. The logger's state and the
// environment belong to the whole process, so a log_env object gives a case a fresh state and
// clears it when its block ends. Most tests therefore log inside an inner block and read the file
// after it. The last test lets four threads log into one file and checks that the lines stay whole
// and in order for each thread.
const char *const kVars[] = {"PU_LOG_LEVEL", "PU_LOG_PATH", "PU_LOG_INCLUDE", "PU_LOG_EXCLUDE"};

// Sets the four variables (NULL unsets) on a fresh logging state and resets it again at the end.
class log_env {
public:
    log_env(const char *level, const char *path, const char *include = nullptr,
            const char *exclude = nullptr) {
        // The order must match kVars, because the loop pairs both arrays by index.
        const char *values[] = {level, path, include, exclude};
        for (int i = 0; i < 4; ++i) {
            if (values[i] != nullptr) {
                // An empty string is set as an empty variable, which is a different input from an
                // unset one.
                setenv(kVars[i], values[i], 1);
            } else {
                unsetenv(kVars[i]);
            }
        }
        // The reset follows the variables, so the fresh state is set up with the new values
        // already in place.
        pu_log_reset();
    }
    // The reset ends the case's logging and runs a registered close callback. The variables are
    // left unset afterwards, whatever they held before.
    ~log_env() {
        pu_log_reset();
        for (const char *v : kVars) unsetenv(v);
    }
};

// Sends standard output or standard error into a file while it lives.
class capture_fd {
public:
    capture_fd(int fd, const std::string &path) : fd_(fd) {
        // Text still buffered in stdio would otherwise be written after the switch and end up in
        // the file.
        fflush(nullptr);
        saved_ = dup(fd);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // From here fd refers to the file, so the extra descriptor can be closed without ending
        // the redirection.
        dup2(file, fd);
        close(file);
    }
    ~capture_fd() {
        // Pushes out what was buffered during the capture while fd still leads to the file; only
        // then is the old target put back.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    // A duplicate of the original target, owned by this object and closed once the target is
    // restored.
    int saved_;
};

// One tag contains a comma, to tell an escaped comma in a list from a separator, and the null
// entry logs without a tag.
const char *const kTags[] = {"ssdp", "http", "ss,dp", nullptr};

// Logs one message per level and tag, level by level.
void log_matrix() {
    for (const char *tag : kTags) pu_log_e(tag, "m");
    for (const char *tag : kTags) pu_log_w(tag, "m");
    for (const char *tag : kTags) pu_log_i(tag, "m");
    for (const char *tag : kTags) pu_log_d(tag, "m");
}

TEST(LogEnvTest, LevelsAndTagLists) {
    // The level is read from leading digits and capped at 4: "9" gives 4, "3abc" gives 3, and "x"
    // or an empty text gives 0, which logs nothing. Messages without a tag pass the include and
    // exclude lists.
    const struct {
        const char *level, *include, *exclude;
        int max_level;                    // lines up to this level appear
        std::vector<std::string> passed;  // tagged messages that appear ("" stands for no tag)
    } cases[] = {
        {nullptr, nullptr, nullptr, 0, {}},
        {"2", nullptr, nullptr, 2, {"ssdp", "http", "ss,dp", ""}},
        {"9", nullptr, nullptr, 4, {"ssdp", "http", "ss,dp", ""}},
        {"x", nullptr, nullptr, 0, {}},
        {"", nullptr, nullptr, 0, {}},
        {"3abc", nullptr, nullptr, 3, {"ssdp", "http", "ss,dp", ""}},
        {"4", "ssdp,http", nullptr, 4, {"ssdp", "http", ""}},
        {"4", nullptr, "ssdp", 4, {"http", "ss,dp", ""}},
        {"4", "ssdp", "http", 4, {"ssdp", "http", "ss,dp", ""}},  // both set: no filter
        {"4", "", "http", 4, {"ssdp", "ss,dp", ""}},              // empty means unset
        {"4", "ss\\,dp", nullptr, 4, {"ss,dp", ""}},              // escaped comma
        {"4", "SSDP", nullptr, 4, {""}},                          // exact comparison
        {"1", nullptr, "http,ssdp", 1, {"ss,dp", ""}},
    };
    // Indexed by level, from 1 for errors to 4 for debug. The question mark fills index 0, which
    // the loop below does not use.
    const char letters[] = "?EWID";
    int n = 0;
    for (const auto &c : cases) {
        scratch_dir dir;
        const std::string path = dir.file("log");
        {
            log_env env(c.level, path.c_str(), c.include, c.exclude);
            log_matrix();
        }
        std::string want;
        // Rebuilds the expected file in the order of log_matrix, with levels outside and tags
        // inside. For level "4" and include "ssdp,http", level 1 adds "E: ssdp: m", "E: http: m"
        // and "E: m", and the four levels make 12 lines.
        for (int level = 1; level <= c.max_level; ++level) {
            for (const char *tag : kTags) {
                // The null tag is looked up as an empty name, the way the passed lists spell it.
                const std::string name = tag != nullptr ? tag : "";
                bool passes = false;
                for (const auto &p : c.passed) passes = passes || p == name;
                if (!passes) continue;
                want += std::string(1, letters[level]) + ": ";
                if (tag != nullptr) want += name + ": ";
                want += "m\n";
            }
        }
        EXPECT_EQ(read_file(path), want) << "case " << n;
        // At level 0 the expected text is empty, which an empty file would match too, so the
        // absence of the file is checked separately.
        if (c.max_level == 0) {
            EXPECT_EQ(access(path.c_str(), F_OK), -1) << "nothing opened, case " << n;
        }
        ++n;
    }
}

TEST(LogEnvTest, SetLevelAndEnvironmentOverride) {
    scratch_dir dir;
    // A level in the environment beats the one set by the call: "1" with 4 leaves only the error
    // line, and "0" silences everything. Without the variable the call decides, and 99 acts like
    // 4.
    const struct {
        const char *env_level;
        uint32_t set_level;
        std::string want;
    } cases[] = {
        {nullptr, 3, "E: m\nW: m\nI: m\n"},
        {nullptr, 99, "E: m\nW: m\nI: m\nD: m\n"},
        {"1", 4, "E: m\n"},
        {"0", 4, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = dir.file("log" + std::to_string(n));
        {
            log_env env(c.env_level, path.c_str());
            pu_log_set_level(c.set_level);
            pu_log_e(nullptr, "m");
            pu_log_w(nullptr, "m");
            pu_log_i(nullptr, "m");
            pu_log_d(nullptr, "m");
        }
        EXPECT_EQ(read_file(path), c.want) << "case " << n;
        ++n;
    }
}

TEST(LogDestinationTest, StandardStreams) {
    scratch_dir dir;
    // An fd of -1 marks the case whose line must appear in neither stream. The path that cannot be
    // opened falls back to standard error.
    const struct {
        const char *path;  // PU_LOG_PATH
        int fd;            // where the line must appear
    } cases[] = {
        {"STDOUT", 1},
        {"STDERR", 2},
        {nullptr, 2},
        {"stdout", -1},  // a file name: the comparison is exact
        {"/nonexistent-dir/log", 2},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string out = dir.file("out" + std::to_string(n));
        const std::string err = dir.file("err" + std::to_string(n));
        const std::string cwd_file = dir.file("stdout");
        // The "stdout" case gets a path of that name inside the scratch directory, so its log file
        // is created there.
        const std::string path = c.path != nullptr && std::string(c.path) == "stdout"
                                     ? cwd_file
                                     : (c.path != nullptr ? c.path : "");
        {
            // Locals are destroyed in reverse order, so the logger is reset while both streams are
            // still redirected.
            capture_fd o(1, out), e(2, err);
            // The test looks at c.path and not at path, because path is empty for the null case
            // and would set the variable instead of unsetting it.
            log_env env("4", c.path != nullptr ? path.c_str() : nullptr);
            pu_log_w("tag", "line");
        }
        const std::string line = "W: tag: line\n";
        EXPECT_EQ(read_file(out), c.fd == 1 ? line : "") << "case " << n;
        EXPECT_EQ(read_file(err), c.fd == 2 ? line : "") << "case " << n;
        if (c.fd == -1) {
            EXPECT_EQ(read_file(cwd_file), line);
        }
        ++n;
    }
}

TEST(LogDestinationTest, FileTruncatedOnceInKeepOpenMode) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    ASSERT_TRUE(write_file(path, "old content\n"));
    {
        log_env env("4", path.c_str());
        // Nothing happens to the file before the first line.
        EXPECT_EQ(read_file(path), "old content\n");
        // The first message opens the file and truncates it, so the old content is gone from here
        // on.
        pu_log_i("a", "1");
        EXPECT_EQ(read_file(path), "I: a: 1\n") << "flushed after every line";
        // The stream stays open: a renamed file keeps receiving lines.
        ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
        // The open stream follows the renamed file, so this line lands in "moved" and no new file
        // appears under the old path.
        pu_log_i("a", "2");
        EXPECT_FALSE(pu_log_set_output_mode(2)) << "stream already open";
    }
    EXPECT_EQ(read_file(dir.file("moved")), "I: a: 1\nI: a: 2\n");
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(LogDestinationTest, ReopenModeAppendsAroundEveryLine) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    ASSERT_TRUE(write_file(path, "old\n"));
    {
        log_env env("4", path.c_str());
        // Mode 2 opens the file for appending around a message and closes it again, so the old
        // content stays.
        ASSERT_TRUE(pu_log_set_output_mode(2));
        pu_log_i("a", "1");
        EXPECT_EQ(read_file(path), "old\nI: a: 1\n");
        ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
        // The path is opened anew, so after the rename this line creates a second file.
        pu_log_i("a", "2");
        EXPECT_TRUE(pu_log_set_output_mode(2)) << "no stream is open between lines";
        // The byte 'x' is 78 in hex. A dump is one row of data plus a closing offset line, and
        // both go to the new file.
        pu_log_ih("a", "x", 1);
    }
    EXPECT_EQ(read_file(dir.file("moved")), "old\nI: a: 1\n");
    EXPECT_EQ(read_file(path), "I: a: 2\nI: a: 00000000 78\nI: a: 00000010\n");
}

TEST(LogDestinationTest, SetPathOnlyBeforeTheFirstMessage) {
    scratch_dir dir;
    const std::string env_path = dir.file("env"), set_path = dir.file("set");
    {
        log_env env("4", env_path.c_str());
        // The first call replaces the path from the environment. A second call is refused even
        // though nothing has been logged yet.
        EXPECT_TRUE(pu_log_set_path(set_path.c_str()));
        EXPECT_FALSE(pu_log_set_path(dir.file("third").c_str()));
        pu_log_e(nullptr, "x");
        EXPECT_FALSE(pu_log_set_path(env_path.c_str()));
        pu_log_e(nullptr, "y");
    }
    EXPECT_EQ(read_file(set_path), "E: x\nE: y\n");
    EXPECT_EQ(access(env_path.c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("third").c_str(), F_OK), -1);
    {
        // After the reset the environment path counts again. The first message fixes it, so the
        // later pu_log_set_path is refused.
        log_env env("4", env_path.c_str());
        pu_log_e(nullptr, "z");
        EXPECT_FALSE(pu_log_set_path(set_path.c_str()));
    }
    EXPECT_EQ(read_file(env_path), "E: z\n");
}

void format_number(const char *tag) {
    pu_log_wv(tag, "%d items", 3);
}

TEST(LogFormatTest, Lines) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    const std::string raw("a\0b\n", 4);
    {
        log_env env("4", path.c_str());
        format_number("upnp");
        pu_log_d(nullptr, "no tag");
        pu_log_i("http", "GET /a%20b%s%n%%");  // outside text is data, not a format
        pu_log_ev("db", "%s:%u", "pos", 42u);
        pu_log_iv(nullptr, "%s", "plain");
        pu_log_dv("x", "%s", "");
        // This family takes a pointer and a length and writes the bytes unchanged. The newline
        // inside the data is kept and the logger adds its own, which leaves an empty line in the
        // file.
        pu_log_en("raw", raw.data(), raw.size());
        pu_log_wn(nullptr, "", 0);
        // Only the first 2 of the 3 characters are written, so the line ends in "ab".
        pu_log_in("raw", "abc", 2);
        pu_log_dn("raw", "z", 1);
        // An empty tag still prints its colon and gives "E: : empty tag", while a null tag prints
        // nothing.
        pu_log_e("", "empty tag");
    }
    EXPECT_EQ(read_file(path),
              "W: upnp: 3 items\n"
              "D: no tag\n"
              "I: http: GET /a%20b%s%n%%\n"
              "E: db: pos:42\n"
              "I: plain\n"
              "D: x: \n"
              "E: raw: " +
                  raw +
                  "\n"
                  "W: \n"
                  "I: raw: ab\n"
                  "D: raw: z\n"
                  "E: : empty tag\n");
}

TEST(LogFormatTest, TimedLinesStartWithWallClockMilliseconds) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    uint64_t before = 0, after = 0;
    {
        log_env env("4", path.c_str());
        // The two clock readings enclose all eight calls, so each printed time must lie between
        // them, ends included.
        pu_time_msec(&before);
        pu_log_dt("t", "a");
        pu_log_it("t", "b");
        // Without the v in its name the call takes plain text, so "%d" must come out unchanged.
        pu_log_wt(nullptr, "c%d");
        pu_log_et("t", "d");
        pu_log_dvt("t", "%d", 1);
        pu_log_ivt("t", "%d", 2);
        pu_log_wvt("t", "%d", 3);
        pu_log_evt(nullptr, "%d", 4);
        pu_time_msec(&after);
    }
    const std::string text = read_file(path);
    const char *const rest[] = {"D: t: a", "I: t: b", "W: c%d",  "E: t: d",
                                "D: t: 1", "I: t: 2", "W: t: 3", "E: 4"};
    size_t pos = 0;
    for (const char *r : rest) {
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << r;
        const std::string line = text.substr(pos, end - pos);
        // The first blank separates the milliseconds from the rest, which has the same form as a
        // line without a time.
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const unsigned long long ms = std::stoull(line.substr(0, blank));
        EXPECT_GE(ms, before) << line;
        EXPECT_LE(ms, after) << line;
        EXPECT_EQ(line.substr(blank + 1), r);
        pos = end + 1;
    }
    // Nothing may follow the eight expected lines.
    EXPECT_EQ(pos, text.size());
}

TEST(LogFormatTest, HexDumps) {
    std::string twenty;  // f0 ... ff, then 00 01 02 03
    // Bytes from 0xf0 up are negative where char is signed, so they show that the dump prints them
    // as two digits without sign extension.
    for (int i = 0; i < 16; ++i) twenty.push_back(static_cast<char>(0xf0 + i));
    // The explicit length is needed because the literal starts with a zero byte.
    twenty.append("\0\1\2\3", 4);
    // A row holds 16 bytes, and the closing line gives the offset after the last row. Twenty bytes
    // fill rows 00000000 and 00000010 and close with 00000020, not with the length 00000014. Empty
    // data gives the closing line alone.
    const struct {
        std::string data;
        std::string want;
    } cases[] = {
        {twenty,
         "D: ssdp: 00000000 f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"
         "D: ssdp: 00000010 00 01 02 03\n"
         "D: ssdp: 00000020\n"},
        {"", "D: ssdp: 00000000\n"},
        {std::string(16, 'A'),
         "D: ssdp: 00000000 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41\n"
         "D: ssdp: 00000010\n"},
    };
    scratch_dir dir;
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = dir.file("log" + std::to_string(n));
        {
            log_env env("4", path.c_str());
            pu_log_dh("ssdp", c.data.data(), c.data.size());
        }
        EXPECT_EQ(read_file(path), c.want) << "case " << n;
        ++n;
    }
    const std::string path = dir.file("levels");
    {
        // Level 2 must drop the whole info and debug dumps, their closing offset lines included.
        log_env env("2", path.c_str());
        pu_log_eh(nullptr, "\x01", 1);
        pu_log_wh("w", "\x02", 1);
        pu_log_ih("i", "\x03", 1);
        pu_log_dh("d", "\x04", 1);
    }
    EXPECT_EQ(read_file(path), "E: 00000000 01\nE: 00000010\nW: w: 00000000 02\nW: w: 00000010\n");
}

struct recorded {
    std::vector<std::string> prints;
    std::vector<std::string> data;
    int closes = 0;
    // Above zero while on_print logs from inside itself; it stops the nested call from logging
    // again without end.
    int depth = 0;
};

// Stores the message before it logs again, so an outer message comes ahead of its nested one in
// prints.
void on_print(uint32_t level, int time_flag, const char *tag, const char *format, va_list args,
              void *user) {
    recorded *r = static_cast<recorded *>(user);
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    // Both the format and the finished text are kept, which shows that plain messages arrive as an
    // argument of "%s".
    r->prints.push_back(std::to_string(level) + "," + std::to_string(time_flag) + "," +
                        (tag != nullptr ? tag : "-") + "," + format + "," + text);
    // Logging again from inside the callback takes the (recursive) lock a second time.
    if (r->depth == 0) {
        ++r->depth;
        pu_log_e("inner", "again");
        --r->depth;
    }
}

// Builds the text from the length, as the data need not end in a zero byte. The last number tells
// raw data (0) from a hex dump (1).
void on_data(uint32_t level, int flag, const char *tag, const void *data, size_t length, int kind,
             void *user) {
    recorded *r = static_cast<recorded *>(user);
    r->data.push_back(
        std::to_string(level) + "," + std::to_string(flag) + "," + (tag != nullptr ? tag : "-") +
        "," + std::string(static_cast<const char *>(data), length) + "," + std::to_string(kind));
}

void on_close(void *user) {
    static_cast<recorded *>(user)->closes++;
}

TEST(LogCallbackTest, CallbacksReceiveEveryFamily) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    recorded rec;
    {
        log_env env("4", path.c_str());
        pu_log_callback cb = {on_print, on_data, &rec, on_close};
        ASSERT_TRUE(pu_log_set_callback(&cb));
        // Once a callback is set, a further call is refused, even with null, and the first one
        // stays in force.
        EXPECT_FALSE(pu_log_set_callback(nullptr));
        pu_log_w("t", "100%s done");
        pu_log_it(nullptr, "x");
        pu_log_dv("t", "%d-%s", 7, "y");
        pu_log_evt("t", "%u", 9u);
        pu_log_dn("t", "raw", 3);
        pu_log_wh(nullptr, "hex", 3);
        EXPECT_EQ(rec.closes, 0);
    }
    EXPECT_EQ(rec.closes, 1) << "reset calls the close callback";
    // Four printed messages give eight entries, because each is followed by the nested "inner"
    // one. The second number is 1 for the timed calls, and "100%s done" comes through unformatted.
    const std::vector<std::string> prints = {
        "2,0,t,%s,100%s done", "1,0,inner,%s,again", "3,1,-,%s,x", "1,0,inner,%s,again",
        "4,0,t,%d-%s,7-y",     "1,0,inner,%s,again", "1,1,t,%u,9", "1,0,inner,%s,again",
    };
    EXPECT_EQ(rec.prints, prints);
    EXPECT_EQ(rec.data, (std::vector<std::string>{"4,0,t,raw,0", "2,0,-,hex,1"}));
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "nothing reached the stream";
}

TEST(LogCallbackTest, EmptySlotsFallBackToTheStream) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    recorded rec;
    {
        log_env env("3", path.c_str(), "keep");
        // With no print slot, formatted messages go to the file, while raw data goes to on_data.
        pu_log_callback cb = {nullptr, on_data, &rec, nullptr};
        ASSERT_TRUE(pu_log_set_callback(&cb));
        pu_log_i("keep", "to stream");
        pu_log_in("keep", "to callback", 11);
        // The tag list and the level also apply to the callback: this message fails on its tag and
        // the next one on its level.
        pu_log_in("drop", "filtered", 8);
        pu_log_dn("keep", "too verbose", 11);
    }
    EXPECT_EQ(read_file(path), "I: keep: to stream\n");
    EXPECT_EQ(rec.data, (std::vector<std::string>{"3,0,keep,to callback,0"}));
}

void close_at_exit(void *) {
    fputs("closed at exit\n", stderr);
    fflush(stderr);
}

// Runs in the child process of the death test. Because exit does not unwind the stack, the
// destructor of env does not run, and the close callback has to be called by the exit handling
// itself.
void log_then_exit() {
    log_env env("4", "STDERR");
    pu_log_callback cb = {nullptr, nullptr, nullptr, close_at_exit};
    pu_log_set_callback(&cb);
    pu_log_e(nullptr, "before exit");
    exit(3);
}

TEST(LogCallbackDeathTest, ExitCallsTheCloseCallback) {
    // This has to run before EXPECT_EXIT, which starts the child. The expected text also fixes the
    // order: the message first, then the callback's line.
    pu_testing::use_threadsafe_death_tests();
    // A substring matcher: glibc's regexec can deadlock under the sanitizers here.
    EXPECT_EXIT(log_then_exit(), testing::ExitedWithCode(3),
                testing::HasSubstr("E: before exit\nclosed at exit\n"));
}

struct writer {
    int index;
};

void write_lines(void *arg) {
    const int index = static_cast<writer *>(arg)->index;
    const std::string tag = "t" + std::to_string(index);
    // The fixed width of the number gives all lines the same length, which the reader relies on.
    for (int i = 0; i < 250; ++i) {
        pu_log_iv(tag.c_str(), "line %03d %s", i, "abcdefghijklmnopqrstuvwxyz0123456789");
    }
}

TEST(LogConcurrencyTest, LinesOfThreadsNeverInterleave) {
    scratch_dir dir;
    const std::string path = dir.file("log");
    {
        log_env env("4", path.c_str());
        writer w[4] = {{0}, {1}, {2}, {3}};
        pu_thread t[4];
        // The arrays w and t outlive the threads, because all four are joined before the block
        // ends.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(pu_thread_create(&t[i], 0, write_lines, &w[i]));
        for (auto &th : t) ASSERT_TRUE(pu_thread_join(&th));
    }
    const std::string text = read_file(path);
    // The next line number expected from each thread. Threads may mix in the file, but the lines
    // of one thread must stay in order.
    int next[4] = {0, 0, 0, 0};
    size_t pos = 0;
    int lines = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        ASSERT_EQ(line.size(), 52u) << line;
        ASSERT_EQ(line.substr(0, 4), "I: t") << line;
        const int who = line[4] - '0';
        ASSERT_GE(who, 0);
        ASSERT_LT(who, 4);
        char want[64];
        snprintf(want, sizeof want, "I: t%d: line %03d abcdefghijklmnopqrstuvwxyz0123456789", who,
                 next[who]++);
        EXPECT_EQ(line, want);
        pos = end + 1;
        ++lines;
    }
    // Four threads with 250 lines each; this also catches lines lost at the end of a thread's run.
    EXPECT_EQ(lines, 1000);
}

}  // namespace
