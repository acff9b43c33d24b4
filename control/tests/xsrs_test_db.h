// The schedule database of the control tests: the template made from the committed schema by
// the sqlite3 tool, as the installation makes it, and the file path beside it that the store
// restores from that template.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/pu_test_support.h"

namespace xsrs_test {

inline std::string schema_path() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/xsrs_schedule.sql";
}

// Makes dir/name + ".bak" from the schema; the database path (not made: the store restores it).
inline std::string make_database(const pu_testing::scratch_dir &dir, const std::string &name) {
    const std::string path = dir.file(name);
    int status = -1;
    pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path + ".bak") + " < " +
                                pu_testing::shell_quote(schema_path()),
                            &status);
    EXPECT_EQ(status, 0) << "sqlite3 could not build the template";
    return path;
}

// The sqlite3 tool's answer (trailing line feeds removed); writing only when write is set.
inline std::string sql(const std::string &path, const std::string &query, bool write = false) {
    int status = -1;
    std::string out = pu_testing::sqlite_tool(path, query, !write, &status);
    EXPECT_EQ(status, 0) << query;
    return out;
}

}  // namespace xsrs_test
