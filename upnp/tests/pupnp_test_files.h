// Helpers of the stack's tests: sample files copied into a scratch directory (with "@DIR@"
// replaced by that directory), and small file utilities.
#pragma once

#include <string>

#include "testing/pu_test_support.h"

namespace pupnp_test {

inline std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The fixture's text with "@DIR@" replaced.
inline std::string fixture(const std::string &name, const std::string &dir) {
    return replace_all(pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/" + name),
                       "@DIR@", dir);
}

// Copies the fixture into the directory under the same name; its path.
inline std::string install(const pu_testing::scratch_dir &dir, const std::string &name) {
    std::string path = dir.file(name);
    pu_testing::write_file(path, fixture(name, dir.path()));
    return path;
}

// Writes text as the file name in the directory; its path.
inline std::string write(const pu_testing::scratch_dir &dir, const std::string &name,
                         const std::string &text) {
    std::string path = dir.file(name);
    pu_testing::write_file(path, text);
    return path;
}

}  // namespace pupnp_test

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <vector>

#include "util/pu_log.h"

namespace pupnp_test {

// Captures every log line ("L: tag: text") while it lives.
class log_capture {
public:
    log_capture() {
        lines().clear();
        pu_log_callback cb = {};
        cb.print = print;
        pu_log_set_callback(&cb);
        pu_log_set_level(PU_LOG_LEVEL_DEBUG);
    }
    ~log_capture() { pu_log_reset(); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Whether some captured line contains the text.
    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> guard(mutex());
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    size_t count(const std::string &text) const {
        std::lock_guard<std::mutex> guard(mutex());
        size_t n = 0;
        for (const std::string &line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(mutex());
        std::string text;
        for (const std::string &line : lines()) text += line + "\n";
        return text;
    }

private:
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static void print(uint32_t level, int, const char *tag, const char *format, va_list args,
                      void *) {
        char text[2048];
        vsnprintf(text, sizeof(text), format, args);
        static const char kLetters[] = "NEWID";
        std::string line =
            std::string(1, kLetters[level > 4 ? 4 : level]) + ": " + (tag ? tag : "") + ": " + text;
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back(line);
    }
};

}  // namespace pupnp_test
