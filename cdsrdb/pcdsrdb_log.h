// The failure lines of the content database back ends: "cannot <what>", with SQLite's own
// message and extended result code where a connection handle tells them. A step that fails
// because of an expected outcome (no such row on a first start, an object a caller probes
// for) logs at debug level instead.
#pragma once

#include <sqlite3.h>

#include "util/pu_log.h"

inline void pcdsrdb_log_fail(const char *tag, const char *what) {
    pu_log_wv(tag, "cannot %s", what);
}

inline void pcdsrdb_log_fail_db(const char *tag, sqlite3 *handle, const char *what) {
    if (!handle) {
        pu_log_wv(tag, "cannot %s", what);
        return;
    }
    pu_log_wv(tag, "cannot %s: %s (SQLite result %d)", what, sqlite3_errmsg(handle),
              sqlite3_extended_errcode(handle));
}

inline void pcdsrdb_log_expected(const char *tag, const char *what) {
    pu_log_dv(tag, "%s", what);
}

// The debug form of a failure line, for steps whose failure the caller reports itself.
inline void pcdsrdb_log_fail_debug(const char *tag, sqlite3 *handle, const char *what) {
    if (!handle) {
        pu_log_dv(tag, "cannot %s", what);
        return;
    }
    pu_log_dv(tag, "cannot %s: %s (SQLite result %d)", what, sqlite3_errmsg(handle),
              sqlite3_extended_errcode(handle));
}
