// Helpers shared by the tests of the content database: the backup template built from the
// schema script with the SQLite library, the sqlite3 tool as an independent reader of what is
// stored, a capture of log lines, and the test program run again as a child process.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/pu_log.h"

namespace pcdsrdb_testing {

inline std::string schema_script() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/cdsrdb_4_2.sql";
}

inline std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs sql on a new database file at path through the SQLite library.
inline void make_database(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    char *message = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The backup template: the schema script applied to a new file.
inline void make_template(const std::string &path) {
    std::string script = pu_testing::read_file(schema_script());
    ASSERT_FALSE(script.empty()) << schema_script();
    make_database(path, script);
}

// Output of the sqlite3 tool for one SQL text on the file, trailing line feeds removed.
inline std::string sqlite_tool(const std::string &path, const std::string &sql) {
    int status = -1;
    std::string out = pu_testing::run_command(
        "sqlite3 -batch " + shell_quote(path) + " " + shell_quote(sql) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Collects every log line ("L: tag: text") at debug level while it lives.
class log_capture {
public:
    log_capture() {
        setenv("PU_LOG_LEVEL", "4", 1);
        pu_log_reset();
        pu_log_callback cb = {print, nullptr, this, nullptr};
        pu_log_set_callback(&cb);
    }
    ~log_capture() {
        pu_log_reset();
        unsetenv("PU_LOG_LEVEL");
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    bool contains(const std::string &part) {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(lock_);
        std::string out;
        for (const auto &l : lines_) out += l + "\n";
        return out;
    }

private:
    static void print(uint32_t level, int, const char *tag, const char *format, va_list args,
                      void *user) {
        auto *self = static_cast<log_capture *>(user);
        char text[2048];
        vsnprintf(text, sizeof text, format, args);
        static const char letters[] = "?EWID";
        std::string line = std::string(1, letters[level < 5 ? level : 0]) + ": " +
                           (tag ? std::string(tag) + ": " : std::string()) + text;
        std::lock_guard<std::mutex> g(self->lock_);
        self->lines_.push_back(line);
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Runs one disabled test of this program in a child process with the environment assignments
// given (a shell prefix such as "A=1 B= "), optionally wrapped by a command that receives the
// child's command line as its last argument; returns the exit status (-2 when the test did
// not run), *output the child's output.
inline int run_child_test(const std::string &test, const std::string &environment,
                          const std::string &wrapper, std::string *output) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    std::string child = environment + shell_quote(exe) +
                        " --gtest_also_run_disabled_tests --gtest_filter=" + shell_quote(test);
    std::string cmd = wrapper.empty() ? child : wrapper + " " + shell_quote(child);
    int status = -1;
    *output = pu_testing::run_command(cmd + " 2>&1", &status);
    if (status == 0 && output->find("[  PASSED  ] 1 test.") == std::string::npos) return -2;
    return status;
}

// Empty when this process may make mount namespaces (root and the unshare tool), else why not.
inline std::string mount_namespace_unavailable() {
    if (geteuid() != 0) return "needs root for a mount namespace with a tiny tmpfs";
    int status = -1;
    pu_testing::run_command("unshare -m true 2>&1", &status);
    return status == 0 ? std::string() : "mount namespaces are not available";
}

// A wrapper for run_child_test that runs the child in a new mount namespace in which a tmpfs
// of the given size ("1m") is mounted on dir; the mount vanishes with the namespace.
inline std::string tiny_file_system(const std::string &dir, const std::string &size) {
    // The child's command line arrives as $1 of the shell inside the namespace.
    return "unshare -m sh -c " +
           shell_quote("mount -t tmpfs -o size=" + size + " tmpfs " + shell_quote(dir) +
                       " && eval \"$1\"") +
           " sh";
}

}  // namespace pcdsrdb_testing
