// Test support of the container tests: the fixtures made once per build tree by the committed
// generator (under a lock shared by parallel test processes, made again when the generator
// changes), reference values read with ffprobe, and files written from hand-built bytes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"

namespace pmedia_container_test {

inline const std::string &fixture_dir() {
    static const std::string dir = [] {
        const std::string script = std::string(PU_TEST_FIXTURE_DIR) + "/make_container_fixtures.sh";
        const std::string out = std::string(PU_TEST_BINARY_DIR) + "/container_fixtures";
        const std::string stamp =
            std::to_string(std::hash<std::string>{}(pu_testing::read_file(script)));
        const int lock = open((out + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string();
        std::string result = out;
        if (pu_testing::read_file(out + "/stamp") != stamp) {
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
            int status = 0;
            pu_testing::run_command(
                pu_testing::shell_quote(script) + " " + pu_testing::shell_quote(out) + " 2>&1",
                &status);
            if (status != 0 || !pu_testing::write_file(out + "/stamp", stamp)) result.clear();
        }
        flock(lock, LOCK_UN);
        close(lock);
        return result;
    }();
    return dir;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

// One value of ffprobe's flat output (e.g. "streams.stream.0.width"), or "" when absent.
inline std::string ffprobe(const std::string &path, const std::string &key) {
    const std::string text = pu_testing::run_command(
        "ffprobe -v error -show_format -show_streams -of flat " + pu_testing::shell_quote(path));
    const std::string prefix = key + "=";
    size_t at = text.find("\n" + prefix);
    at = at == std::string::npos ? (text.rfind(prefix, 0) == 0 ? 0 : at) : at + 1;
    if (at == std::string::npos) return std::string();
    size_t begin = at + prefix.size();
    size_t end = text.find('\n', begin);
    std::string value = text.substr(begin, end - begin);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// One entry of the first stream of a kind ("v" or "a"), e.g. "width"; "" when absent.
inline std::string ffprobe_stream(const std::string &path, const std::string &kind,
                                  const std::string &entry) {
    std::string v = pu_testing::run_command(
        "ffprobe -v error -select_streams " + kind + ":0 -show_entries stream=" + entry +
        " -of default=nw=1:nk=1 " + pu_testing::shell_quote(path));
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// Builders of hand-made files.
struct bytes {
    std::vector<uint8_t> data;
    bytes &raw(const std::string &s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    bytes &u8(uint32_t v) {
        data.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // n bytes of v; bytes beyond the eighth are 0.
    static uint8_t byte_of(uint64_t v, int i) {
        return i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
    }
    bytes &be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) data.push_back(byte_of(v, i));
        return *this;
    }
    bytes &le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) data.push_back(byte_of(v, i));
        return *this;
    }
    bytes &append(const bytes &b) {
        data.insert(data.end(), b.data.begin(), b.data.end());
        return *this;
    }
    size_t size() const { return data.size(); }
};

inline std::string write_temp(const std::string &name, const bytes &b) {
    const std::string path = std::string(PU_TEST_BINARY_DIR) + "/" + name;
    pu_testing::write_file(path, std::string(b.data.begin(), b.data.end()));
    return path;
}

}  // namespace pmedia_container_test
