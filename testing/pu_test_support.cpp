// Fixture helpers for the tests: scratch directories, whole-file reads and writes, commands.
#include "testing/pu_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "testing/pu_command_spawner.h"

namespace pu_testing {

// Gives tests temporary directories, whole-file access and a way to run shell tools. Commands go
// through run_command, which first offers them to spawned_command and falls back on popen when
// that returns false. sqlite_tool and gi_python build their command lines with shell_quote and
// rely on the status that run_command hands back.
scratch_dir::scratch_dir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pu-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name. On failure
    // path_ stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

scratch_dir::~scratch_dir() {
    if (!path_.empty()) {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::string run_command(const std::string &cmd, int *status) {
    std::string result;
    int spawned_status = -1;
    if (spawned_command(cmd, &spawned_status, &result)) {
        if (status) *status = spawned_status;
        return result;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    int rc = pclose(p);
    // A command that exits with 3 gives 3; one ended by a signal gives -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return result;
}

// Nothing is special to the shell between single quotes except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'. An empty string becomes '', still
// one argument.
std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Standard error is merged into the output, so after a failure the returned text includes the
// tool's message.
std::string sqlite_tool(const std::string &path, const std::string &sql, bool read_only,
                        int *status) {
    // The program under test may hold its write lock for a moment: the tool waits it out (up to
    // ten seconds) instead of failing with "database is locked".
    std::string out = run_command(std::string("sqlite3 -batch -cmd '.timeout 10000' ") +
                                      (read_only ? "-readonly " : "") + shell_quote(path) + " " +
                                      shell_quote(sql) + " 2>&1",
                                  status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const std::string &gi_python(const std::string &modules) {
    static std::mutex lock;
    static std::map<std::string, std::string> found;
    // Held during the probing too, so a second caller with the same list waits for the cached
    // answer.
    std::lock_guard<std::mutex> guard(lock);
    auto known = found.find(modules);
    if (known != found.end()) return known->second;
    std::string code = "import gi";
    std::istringstream words(modules);
    std::string module, version, imports;
    // "GUPnP 1.6 GUPnPAV 1.0" adds two require_version calls and then imports "GUPnP, GUPnPAV".
    // The versions must be required before the import.
    while (words >> module >> version) {
        code += "; gi.require_version('" + module + "', '" + version + "')";
        imports += (imports.empty() ? "" : ", ") + module;
    }
    if (!imports.empty()) code += "; from gi.repository import " + imports;
    // This inserts an empty entry at once, so a list that no candidate can load is cached as well.
    // Map entries do not move, which keeps the returned reference valid after later insertions.
    std::string &python = found[modules];
    for (const char *candidate : {"/usr/bin/python3", "python3"}) {
        int status = -1;
        run_command(std::string(candidate) + " -c " + shell_quote(code) + " 2>/dev/null", &status);
        if (status == 0) {
            python = candidate;
            break;
        }
    }
    return python;
}

}  // namespace pu_testing
