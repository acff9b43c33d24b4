// The process-wide logging state and the line writers.
//
// Initialisation runs once under a static lock, whichever thread logs first; readiness is
// published through an atomic flag so that the common path (a message above the configured
// level) costs one atomic load and a comparison, without formatting or locking. The level and
// tag filters are fixed at initialisation and read without the line lock. The line lock is a
// recursive pu_mutex, so a callback may log again.
//
// The exit clean-up only calls the close callback and detaches the callbacks: threads that are
// still running (detached request threads) or destructors of static objects may log after it,
// so the lock, the tag list and the path stay valid until the process is gone. For the same
// reason the line lock is made once and never destroyed: a reset (tests reconfigure the log
// between cases) tears the state down under it, so a line being written by another thread ends
// before its stream or callback goes, and a later line finds the reset state.
#include "util/pu_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

constexpr uint32_t kMaxLevel = 4;
constexpr int kModeKeepOpen = 1;
constexpr int kModeReopen = 2;
const char kLetters[] = "?EWID";

struct log_state {
    std::atomic<bool> initialised{false};
    FILE *stream = nullptr;
    pu_mutex lock = {};
    std::atomic<uint32_t> level{0};
    pu_str_array tags = {};
    uint32_t tag_count = 0;
    bool include_mode = false;
    char *path = nullptr;
    int output_mode = 0;
    pu_log_callback callback = {};
};

constinit log_state g_log;
constinit pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_exit_registered = false;
bool g_lock_created = false;  // under g_init_lock

uint32_t cap_level(uint32_t level) {
    return level > kMaxLevel ? kMaxLevel : level;
}

const char *env_nonempty(const char *name) {
    const char *v = getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

void at_exit() {
    if (!g_log.initialised.load(std::memory_order_acquire)) return;
    pu_mutex_lock(&g_log.lock);
    pu_log_close_callback close = g_log.callback.close;
    void *user = g_log.callback.user_data;
    g_log.callback = {};
    if (close != nullptr) close(user);
    if (g_log.stream != nullptr) fflush(g_log.stream);
    pu_mutex_unlock(&g_log.lock);
}

// Runs the initialisation steps; the caller holds g_init_lock and the state is uninitialised.
bool initialise_locked(const char *path) {
    if (!g_lock_created) {
        if (!pu_mutex_create(&g_log.lock)) return false;
        g_lock_created = true;
    }
    pu_mutex_guard line(&g_log.lock);
    pu_str_array_init(&g_log.tags);

    const char *level_text = getenv("PU_LOG_LEVEL");
    if (level_text != nullptr) {
        unsigned int level = 0;
        pu_str_scan_uint(level_text, &level);
        g_log.level.store(cap_level(level), std::memory_order_relaxed);
    }

    if (path == nullptr) path = getenv("PU_LOG_PATH");
    if (!pu_str_clone(path, &g_log.path)) return false;

    const char *include = env_nonempty("PU_LOG_INCLUDE");
    const char *exclude = env_nonempty("PU_LOG_EXCLUDE");
    g_log.tag_count = 0;
    if ((include == nullptr) != (exclude == nullptr)) {
        const char *list = include != nullptr ? include : exclude;
        if (pu_csv_split(list, &g_log.tags)) {
            g_log.tag_count = pu_array_count(&g_log.tags.list);
            g_log.include_mode = include != nullptr;
        } else {
            pu_str_array_free(&g_log.tags);
        }
    }

    g_log.stream = nullptr;
    g_log.output_mode = kModeKeepOpen;
    if (!g_exit_registered) g_exit_registered = atexit(at_exit) == 0;
    g_log.initialised.store(true, std::memory_order_release);
    return true;
}

// Initialises when needed; returns whether the state is ready. With strict, an already
// initialised state is a failure (pu_log_set_path).
bool ensure_initialised(const char *path = nullptr, bool strict = false) {
    if (!strict && g_log.initialised.load(std::memory_order_acquire)) return true;
    pthread_mutex_lock(&g_init_lock);
    bool ok;
    if (g_log.initialised.load(std::memory_order_relaxed)) {
        ok = !strict;
    } else {
        ok = initialise_locked(path);
    }
    pthread_mutex_unlock(&g_init_lock);
    return ok;
}

// Steps 1 to 3 of producing a message: initialisation, level and tag filter.
bool wanted(uint32_t level, const char *tag) {
    if (!ensure_initialised()) return false;
    if (g_log.level.load(std::memory_order_relaxed) < level) return false;
    if (tag != nullptr && g_log.tag_count != 0) {
        const bool listed = pu_str_array_find(&g_log.tags, tag) < g_log.tag_count;
        if (listed != g_log.include_mode) return false;
    }
    return true;
}

// The stream for the next line; the caller holds the line lock.
FILE *open_stream() {
    if (g_log.stream != nullptr) return g_log.stream;
    const char *path = g_log.path;
    if (path == nullptr || strcmp(path, "STDERR") == 0) {
        g_log.stream = stderr;
    } else if (strcmp(path, "STDOUT") == 0) {
        g_log.stream = stdout;
    } else {
        g_log.stream = fopen(path, g_log.output_mode == kModeReopen ? "ae" : "we");
        if (g_log.stream == nullptr) g_log.stream = stderr;
    }
    return g_log.stream;
}

// Flush after every line so that a crash loses nothing; in reopen mode a file is closed again.
void finish_line(FILE *f) {
    fflush(f);
    if (g_log.output_mode == kModeReopen && f != stdout && f != stderr) {
        fclose(f);
        g_log.stream = nullptr;
    }
}

void write_prefix(FILE *f, uint32_t level, bool timed, const char *tag) {
    if (timed) {
        uint64_t msec = 0;
        pu_time_msec(&msec);
        fprintf(f, "%lld ", static_cast<long long>(msec));
    }
    fputc(kLetters[level], f);
    fputs(": ", f);
    if (tag != nullptr) {
        fputs(tag, f);
        fputs(": ", f);
    }
}

// Hands a finished text to the print callback as the format "%s" with the text as argument.
void print_text(uint32_t level, int time_flag, const char *tag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_log.callback.print(level, time_flag, tag, format, args, g_log.callback.user_data);
    va_end(args);
}

pu_bool log_text(uint32_t level, bool timed, const char *tag, const char *message) {
    if (!wanted(level, tag)) return false;
    pu_mutex_lock(&g_log.lock);
    if (g_log.callback.print != nullptr) {
        print_text(level, timed ? 1 : 0, tag, "%s", message != nullptr ? message : "");
    } else {
        FILE *f = open_stream();
        write_prefix(f, level, timed, tag);
        if (message != nullptr) fputs(message, f);
        fputc('\n', f);
        finish_line(f);
    }
    pu_mutex_unlock(&g_log.lock);
    return true;
}

pu_bool log_format(uint32_t level, bool timed, const char *tag, const char *format, va_list args) {
    if (!wanted(level, tag)) return false;
    pu_mutex_lock(&g_log.lock);
    if (g_log.callback.print != nullptr) {
        g_log.callback.print(level, timed ? 1 : 0, tag, format, args, g_log.callback.user_data);
    } else {
        FILE *f = open_stream();
        write_prefix(f, level, timed, tag);
        vfprintf(f, format, args);
        fputc('\n', f);
        finish_line(f);
    }
    pu_mutex_unlock(&g_log.lock);
    return true;
}

pu_bool log_bytes(uint32_t level, const char *tag, const void *data, size_t length) {
    if (!wanted(level, tag)) return false;
    pu_mutex_lock(&g_log.lock);
    if (g_log.callback.data != nullptr) {
        g_log.callback.data(level, 0, tag, data, length, 0, g_log.callback.user_data);
    } else {
        FILE *f = open_stream();
        write_prefix(f, level, false, tag);
        if (length != 0) fwrite(data, 1, length, f);
        fputc('\n', f);
        finish_line(f);
    }
    pu_mutex_unlock(&g_log.lock);
    return true;
}

pu_bool log_hex(uint32_t level, const char *tag, const void *data, size_t length) {
    if (!wanted(level, tag)) return false;
    pu_mutex_lock(&g_log.lock);
    if (g_log.callback.data != nullptr) {
        g_log.callback.data(level, 0, tag, data, length, 1, g_log.callback.user_data);
    } else {
        FILE *f = open_stream();
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        size_t offset = 0;
        for (; offset < length; offset += 16) {
            write_prefix(f, level, false, tag);
            fprintf(f, "%08x", static_cast<unsigned int>(offset));
            const size_t end = length - offset < 16 ? length : offset + 16;
            for (size_t i = offset; i < end; ++i) fprintf(f, " %02x", bytes[i]);
            fputc('\n', f);
        }
        write_prefix(f, level, false, tag);
        fprintf(f, "%08x\n", static_cast<unsigned int>(offset));
        finish_line(f);
    }
    pu_mutex_unlock(&g_log.lock);
    return true;
}

}  // namespace

pu_bool pu_log_set_path(const char *path) {
    return ensure_initialised(path, true);
}

void pu_log_set_level(uint32_t level) {
    g_log.level.store(cap_level(level), std::memory_order_relaxed);
}

pu_bool pu_log_set_output_mode(int mode) {
    if (!ensure_initialised()) return false;
    pu_mutex_lock(&g_log.lock);
    const bool ok = g_log.stream == nullptr;
    if (ok) g_log.output_mode = mode == kModeReopen ? kModeReopen : kModeKeepOpen;
    pu_mutex_unlock(&g_log.lock);
    return ok;
}

pu_bool pu_log_set_callback(const pu_log_callback *callback) {
    if (callback == nullptr || !ensure_initialised()) return false;
    pu_mutex_lock(&g_log.lock);
    g_log.callback = *callback;
    pu_mutex_unlock(&g_log.lock);
    return true;
}

void pu_log_reset(void) {
    pthread_mutex_lock(&g_init_lock);
    // Before the first initialisation no other thread can be writing a line.
    const bool locked = g_lock_created && pu_mutex_lock(&g_log.lock);
    if (g_log.initialised.load(std::memory_order_relaxed)) {
        if (g_log.callback.close != nullptr) g_log.callback.close(g_log.callback.user_data);
        if (g_log.stream != nullptr && g_log.stream != stdout && g_log.stream != stderr) {
            fclose(g_log.stream);
        }
        pu_str_array_free(&g_log.tags);
        pu_alloc_free(g_log.path);
    }
    g_log.initialised.store(false, std::memory_order_release);
    g_log.stream = nullptr;
    g_log.level.store(0, std::memory_order_relaxed);
    g_log.tag_count = 0;
    g_log.include_mode = false;
    g_log.path = nullptr;
    g_log.output_mode = 0;
    g_log.callback = {};
    if (locked) pu_mutex_unlock(&g_log.lock);
    pthread_mutex_unlock(&g_init_lock);
}

pu_bool pu_log_d(const char *tag, const char *message) {
    return log_text(4, false, tag, message);
}
pu_bool pu_log_i(const char *tag, const char *message) {
    return log_text(3, false, tag, message);
}
pu_bool pu_log_w(const char *tag, const char *message) {
    return log_text(2, false, tag, message);
}
pu_bool pu_log_e(const char *tag, const char *message) {
    return log_text(1, false, tag, message);
}
pu_bool pu_log_dt(const char *tag, const char *message) {
    return log_text(4, true, tag, message);
}
pu_bool pu_log_it(const char *tag, const char *message) {
    return log_text(3, true, tag, message);
}
pu_bool pu_log_wt(const char *tag, const char *message) {
    return log_text(2, true, tag, message);
}
pu_bool pu_log_et(const char *tag, const char *message) {
    return log_text(1, true, tag, message);
}

#define PU_LOG_FORMAT_FN(name, level, timed)                           \
    pu_bool name(const char *tag, const char *format, ...) {           \
        va_list args;                                                  \
        va_start(args, format);                                        \
        const pu_bool r = log_format(level, timed, tag, format, args); \
        va_end(args);                                                  \
        return r;                                                      \
    }

PU_LOG_FORMAT_FN(pu_log_dv, 4, false)
PU_LOG_FORMAT_FN(pu_log_iv, 3, false)
PU_LOG_FORMAT_FN(pu_log_wv, 2, false)
PU_LOG_FORMAT_FN(pu_log_ev, 1, false)
PU_LOG_FORMAT_FN(pu_log_dvt, 4, true)
PU_LOG_FORMAT_FN(pu_log_ivt, 3, true)
PU_LOG_FORMAT_FN(pu_log_wvt, 2, true)
PU_LOG_FORMAT_FN(pu_log_evt, 1, true)
#undef PU_LOG_FORMAT_FN

pu_bool pu_log_dn(const char *tag, const void *data, size_t length) {
    return log_bytes(4, tag, data, length);
}
pu_bool pu_log_in(const char *tag, const void *data, size_t length) {
    return log_bytes(3, tag, data, length);
}
pu_bool pu_log_wn(const char *tag, const void *data, size_t length) {
    return log_bytes(2, tag, data, length);
}
pu_bool pu_log_en(const char *tag, const void *data, size_t length) {
    return log_bytes(1, tag, data, length);
}
pu_bool pu_log_dh(const char *tag, const void *data, size_t length) {
    return log_hex(4, tag, data, length);
}
pu_bool pu_log_ih(const char *tag, const void *data, size_t length) {
    return log_hex(3, tag, data, length);
}
pu_bool pu_log_wh(const char *tag, const void *data, size_t length) {
    return log_hex(2, tag, data, length);
}
pu_bool pu_log_eh(const char *tag, const void *data, size_t length) {
    return log_hex(1, tag, data, length);
}
