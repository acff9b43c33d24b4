// Small helpers shared by the tests of every folder: fixture paths and scratch directories.
#pragma once

#include <string>

namespace pu_testing {

// A fresh empty directory under the build tree's temporary area; removed by the destructor.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);
// Writes data to path, replacing it; true on success.
bool write_file(const std::string &path, const std::string &data);
// Runs a shell command and returns its standard output; *status gets the exit status.
std::string run_command(const std::string &cmd, int *status = nullptr);
// The text quoted for a POSIX shell.
std::string shell_quote(const std::string &s);
bool file_exists(const std::string &path);
// Output of the sqlite3 tool for one SQL text on a database file, trailing line feeds removed;
// *status gets the tool's exit status. The tool is the tests' independent reader of stored data.
std::string sqlite_tool(const std::string &path, const std::string &sql, bool read_only,
                        int *status);
// The first Python (the system's, then the one on PATH) that can load every
// GObject-introspection module of the list, given as "Module version" pairs ("GUPnP 1.6
// GUPnPAV 1.0"); empty when none can. The real peers' scripts run on it. Cached per list.
const std::string &gi_python(const std::string &modules);

}  // namespace pu_testing
