// pu_log: the one diagnostic channel of the system. Every module logs with a short module tag
// at one of four levels; lines are "L: tag: text" (the timed forms put the wall-clock
// milliseconds and a blank in front). The state is configured from the environment on first
// use (PU_LOG_LEVEL, PU_LOG_PATH, PU_LOG_INCLUDE, PU_LOG_EXCLUDE) unless pu_log_set_path came
// first; with no environment nothing is written. A host may take every message over through
// callbacks. Logging never fails a caller: the results of the writing functions are advisory.
//
// The plain forms (d, i, w, e, their t and n variants) take finished text, which is written as
// data and never read as a printf format, so outside text may be passed to them safely. Only
// the v forms take a format.
#pragma once

#include <stdarg.h>

#include "util/pu_types.h"

enum {
    PU_LOG_LEVEL_NONE = 0,
    PU_LOG_LEVEL_ERROR = 1,
    PU_LOG_LEVEL_WARNING = 2,
    PU_LOG_LEVEL_INFO = 3,
    PU_LOG_LEVEL_DEBUG = 4,
};

// Receives every d/i/w/e message instead of the stream; time_flag is 1 for the timed forms.
// The plain forms arrive as the format "%s" with the message as its one argument.
typedef void (*pu_log_print_callback)(uint32_t level, int time_flag, const char *tag,
                                      const char *format, va_list args, void *user_data);
// Receives the raw (kind 0) and hex-dump (kind 1) records instead of the stream; flag is 0.
typedef void (*pu_log_data_callback)(uint32_t level, int flag, const char *tag, const void *data,
                                     size_t length, int kind, void *user_data);
// Called with the user data by pu_log_reset and at process exit.
typedef void (*pu_log_close_callback)(void *user_data);

typedef struct pu_log_callback {
    pu_log_print_callback print;  // NULL: messages go to the stream
    pu_log_data_callback data;    // NULL: raw records and dumps go to the stream
    void *user_data;
    pu_log_close_callback close;
} pu_log_callback;

// Configuration; meant for start-up, before other threads log.
// Initialises with this destination ("STDOUT", "STDERR" or a file name) instead of
// PU_LOG_PATH; false once the state is initialised (by any message) or when initialising fails.
pu_bool pu_log_set_path(const char *path);
// Level 0 to 4 (larger values mean 4). PU_LOG_LEVEL, when set, overrides it at initialisation.
void pu_log_set_level(uint32_t level);
// 2: open the file for appending and close it around every line; any other value keeps the
// stream open (the file is truncated at the first line). False once a stream is open.
pu_bool pu_log_set_output_mode(int mode);
// Copies the four slots of the record; initialises first when needed.
pu_bool pu_log_set_callback(const pu_log_callback *callback);
// Calls the close callback, closes a log file and returns the state to uninitialised, so the
// next message reads the environment again.
void pu_log_reset(void);

// Finished text: "L: [tag: ]message\n".
pu_bool pu_log_d(const char *tag, const char *message);
pu_bool pu_log_i(const char *tag, const char *message);
pu_bool pu_log_w(const char *tag, const char *message);
pu_bool pu_log_e(const char *tag, const char *message);
// Timed: "msec L: [tag: ]message\n".
pu_bool pu_log_dt(const char *tag, const char *message);
pu_bool pu_log_it(const char *tag, const char *message);
pu_bool pu_log_wt(const char *tag, const char *message);
pu_bool pu_log_et(const char *tag, const char *message);

#define PU_LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))
// Formatted. pu_log_dv and pu_log_wv are exported by their plain names to the plug-ins that the
// daemon loads, so that those calls share the daemon's logging state.
extern "C" pu_bool pu_log_dv(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_iv(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
extern "C" pu_bool pu_log_wv(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_ev(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_dvt(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_ivt(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_wvt(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
pu_bool pu_log_evt(const char *tag, const char *format, ...) PU_LOG_PRINTF(2, 3);
#undef PU_LOG_PRINTF

// Raw bytes as they are: "L: [tag: ]bytes\n".
pu_bool pu_log_dn(const char *tag, const void *data, size_t length);
pu_bool pu_log_in(const char *tag, const void *data, size_t length);
pu_bool pu_log_wn(const char *tag, const void *data, size_t length);
pu_bool pu_log_en(const char *tag, const void *data, size_t length);
// Hex dump: rows "L: [tag: ]%08x" offset then " %02x" per byte (16 per row), then a line with
// the offset past the last row.
pu_bool pu_log_dh(const char *tag, const void *data, size_t length);
pu_bool pu_log_ih(const char *tag, const void *data, size_t length);
pu_bool pu_log_wh(const char *tag, const void *data, size_t length);
pu_bool pu_log_eh(const char *tag, const void *data, size_t length);
