// A fresh automatic downloader database and its backup, built by the sqlite3 tool from the
// committed schema script in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/pu_test_support.h"

namespace ads_testing {

inline std::string schema_path() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/ads.sql";
}

// Builds path and path + ".bak" from the schema; false when the tool fails.
inline bool make_database(const std::string &path) {
    int status = -1;
    pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path) + " < " +
                                pu_testing::shell_quote(schema_path()) + " && cp " +
                                pu_testing::shell_quote(path) + " " +
                                pu_testing::shell_quote(path + ".bak"),
                            &status);
    return status == 0;
}

inline std::string sql(const std::string &path, const std::string &text) {
    int status = -1;
    std::string out = pu_testing::sqlite_tool(path, text, false, &status);
    EXPECT_EQ(status, 0) << text;
    return out;
}

}  // namespace ads_testing
