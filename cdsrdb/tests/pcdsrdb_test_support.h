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

#include "testing/pu_emulation.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/pu_log.h"

namespace pcdsrdb_testing {

using pu_testing::file_exists;
using pu_testing::log_capture;
using pu_testing::shell_quote;

inline std::string schema_script() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/cdsrdb_4_2.sql";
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
    std::string out = pu_testing::sqlite_tool(path, sql, false, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Runs one disabled test of this program in a child process with the environment assignments
// given (a shell prefix such as "A=1 B= "), optionally wrapped by a command that receives the
// child's command line as its last argument; returns the exit status (-2 when the test did
// not run), *output the child's output.
inline int run_child_test(const std::string &test, const std::string &environment,
                          const std::string &wrapper, std::string *output) {
    std::string child = environment + pu_testing::self_command() +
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
