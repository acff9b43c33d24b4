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

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/pu_log.h"

namespace prdb_testing {

using pu_testing::file_exists;
using pu_testing::log_capture;
using pu_testing::shell_quote;

// The schema of the store's files, kept beside the code.
inline std::string store_schema() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../prdb_data.sql";
}
inline std::string fixture(const std::string &name) {
    return std::string(PU_TEST_FIXTURE_DIR) + "/" + name;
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

// Output of the sqlite3 tool for one SQL text on the file, trailing line feeds removed.
inline std::string sqlite_tool(const std::string &path, const std::string &sql) {
    int status = -1;
    std::string out = pu_testing::sqlite_tool(path, sql, true, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Waits (at most 10 s) until flag is set; true when it was.
inline bool wait_for(const std::atomic<bool> &flag) {
    for (int i = 0; i < 1000 && !flag.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load();
}

}  // namespace prdb_testing
