// Captures the log lines ("L: tag: text") that the code under test writes, at debug level,
// for tests that check what a failure reported.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/pu_log.h"

namespace pu_testing {

// Collects log output in lines_ while an object lives. The constructor registers print with this
// object as its user pointer, and print appends finished lines under the same mutex that contains
// and all take, so a test can read while other threads log.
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
        // A PU_LOG_LEVEL that was set before the capture is not restored.
        unsetenv("PU_LOG_LEVEL");
    }
    // The log callback holds the address of this object, so it must not be copied.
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

}  // namespace pu_testing
