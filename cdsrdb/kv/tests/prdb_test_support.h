// Helpers shared by the tests of the key/value store and its SQLite layer: database
// templates built with the sqlite3 tool from the schema scripts, the tool as an independent
// reader of the stored bytes, a capture of the log lines, and bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/pu_log.h"

namespace prdb_testing {

// The schema of the store's files, kept beside the code.
inline std::string store_schema() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../prdb_data.sql";
}
inline std::string fixture(const std::string &name) {
    return std::string(PU_TEST_FIXTURE_DIR) + "/" + name;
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

// Builds a database file from the schema scripts given, in order.
inline void make_database(const std::string &path, const std::vector<std::string> &scripts) {
    std::string cmd = "cat";
    for (const auto &s : scripts) cmd += " " + shell_quote(s);
    cmd += " | sqlite3 -batch " + shell_quote(path) + " 2>&1";
    int status = -1;
    std::string out = pu_testing::run_command(cmd, &status);
    ASSERT_EQ(status, 0) << out;
}

inline void make_template(const std::string &path) {
    make_database(path, {store_schema()});
}

// Output of the sqlite3 tool for one SQL text on the file, trailing line feed removed.
inline std::string sqlite_tool(const std::string &path, const std::string &sql) {
    int status = -1;
    std::string out = pu_testing::run_command(
        "sqlite3 -batch -readonly " + shell_quote(path) + " " + shell_quote(sql) + " 2>&1",
        &status);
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
        char text[1024];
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

// Waits (at most 10 s) until flag is set; true when it was.
inline bool wait_for(const std::atomic<bool> &flag) {
    for (int i = 0; i < 1000 && !flag.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load();
}

}  // namespace prdb_testing
