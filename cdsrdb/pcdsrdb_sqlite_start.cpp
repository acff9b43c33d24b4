// Start-up of a content database file for both back ends; see cdsrdb/pcdsrdb_sqlite_start.h.
#include "cdsrdb/pcdsrdb_sqlite_start.h"

#include <sqlite3.h>

#include <string>

#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "util/pu_array.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_time.h"

namespace {

constexpr char module_name[] = "pcdsrdb_sqlite_start";
constexpr uint32_t copy_block_size = 4096;

#define FAIL() pu_log_wv(p->tag, "%s:%u", module_name, static_cast<unsigned>(__LINE__))

pu_bool exists(const std::string &path) {
    pu_file_status st;
    return pu_file_get_status(path.c_str(), &st);
}

void remove_if_there(const pcdsrdb_sqlite_start_params *p, const std::string &path) {
    if (exists(path) && !pu_file_remove(path.c_str())) FAIL();
}

void remove_companions(const pcdsrdb_sqlite_start_params *p) {
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        remove_if_there(p, p->path + std::string(suffix));
}

// Puts a non-empty file aside; a failure is logged and the restore goes on, since a usable
// database matters more than the damaged copy.
void keep_aside(const pcdsrdb_sqlite_start_params *p) {
    pu_file_status st;
    if (!pu_file_get_status(p->path, &st) || st.is_dir || st.size == 0) return;
    std::string aside = std::string(p->path) + p->aside_suffix;
    if (!pu_file_rename(p->path, aside.c_str())) FAIL();
}

enum class verdict { usable, unusable, unknown };

// An SQLite handle with a transaction of its own, ended when the session ends.
struct session {
    const pcdsrdb_sqlite_start_params *p;
    sqlite3 *handle = nullptr;
    pu_uchar_array scratch;
    pu_bool open = false;
    explicit session(const pcdsrdb_sqlite_start_params *params) : p(params) {
        pu_uchar_array_init(&scratch);
        if (!pcdsrdb_sqlite2db_open(p->path, &handle)) {
            handle = nullptr;
            return;
        }
        open = pcdsrdb_sqlite2db_begin(handle, 0, &scratch);
        if (!open) FAIL();
    }
    pu_bool end(pu_bool commit) {
        if (!open) return false;
        open = false;
        pu_bool ok = commit ? pcdsrdb_sqlite2db_commit(handle, 0, &scratch)
                            : pcdsrdb_sqlite2db_rollback(handle, 0, &scratch);
        if (!ok) FAIL();
        return ok;
    }
    ~session() {
        if (open) end(false);
        if (handle) pcdsrdb_sqlite2db_close(handle);
        pu_array_free(&scratch);
    }
};

verdict verify(const pcdsrdb_sqlite_start_params *p) {
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_d(p->tag, "Verification of the DB is started.");
    verdict result = verdict::unknown;
    {
        session s(p);
        if (s.open) {
            pu_bool damaged = false;
            if (pcdsrdb_sqlite2db_integrity_check(s.handle, &damaged)) {
                if (s.end(true)) result = verdict::usable;
            } else {
                FAIL();
                s.end(false);
                result = damaged ? verdict::unusable : verdict::unknown;
            }
        }
    }
    unsigned spent = static_cast<unsigned>(pu_elapse_total(&watch));
    if (result == verdict::usable) {
        pu_log_dv(p->tag, "The DB is available. [%umsec]", spent);
    } else {
        pu_log_dv(p->tag, "The DB is not available. [%umsec]", spent);
    }
    return result;
}

verdict check_version(const pcdsrdb_sqlite_start_params *p) {
    session s(p);
    if (!s.open) {
        FAIL();
        return verdict::unknown;
    }
    pu_uchar_array version;
    pu_uchar_array_init(&version);
    pu_bool damaged = false;
    verdict result = verdict::unknown;
    if (pcdsrdb_sqlite2db_get_db_version(s.handle, &version, &damaged)) {
        if (s.end(true)) {
            result = pu_str_diff(pu_uchar_array_str(&version), p->version) == 0 ? verdict::usable
                                                                                : verdict::unusable;
        }
    } else {
        FAIL();
        s.end(false);
        if (damaged) result = verdict::unusable;
    }
    pu_array_free(&version);
    return result;
}

pu_bool ensure_reset_token(const pcdsrdb_sqlite_start_params *p) {
    {
        session s(p);
        if (s.open) {
            pu_uchar_array token;
            pu_uchar_array_init(&token);
            pu_bool have =
                pcdsrdb_sqlite2db_get_reset_token(s.handle, &token) && pu_array_count(&token) > 1;
            pu_array_free(&token);
            s.end(false);
            if (have) return true;
        }
    }
    session s(p);
    if (!s.open || !pcdsrdb_sqlite2db_renew_reset_token(s.handle)) {
        FAIL();
        return false;
    }
    return s.end(true);
}

}  // namespace

pu_bool pcdsrdb_sqlite_restore_backup(const pcdsrdb_sqlite_start_params *p) {
    keep_aside(p);
    remove_companions(p);
    int src = -1;
    int dst = -1;
    if (!pu_file_open_read(&src, p->template_path)) {
        FAIL();
        return false;
    }
    pu_bool ok = pu_file_open_truncate(&dst, p->path);
    uint8_t block[copy_block_size];
    while (ok) {
        size_t got = 0;
        if (!pu_file_read(src, block, sizeof block, &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        ok = pu_file_write_all(dst, block, got);
    }
    if (ok) ok = pu_file_flush(dst);
    if (dst >= 0 && !pu_file_close(dst)) ok = false;
    pu_file_close(src);
    if (!ok) {
        FAIL();
        remove_if_there(p, p->path);
    }
    return ok;
}

pu_bool pcdsrdb_sqlite_start_database(const pcdsrdb_sqlite_start_params *p) {
    const std::string reset = std::string(p->path) + ".res";
    const std::string recovery = std::string(p->path) + ".rec";
    if (exists(reset)) {
        if (!pu_file_remove(reset.c_str())) FAIL();
        remove_if_there(p, p->path);
        remove_companions(p);
    }
    pu_file_status st;
    const pu_bool present = pu_file_get_status(p->path, &st) && st.size != 0;
    pu_bool replace = !present;
    if (present && pu_file_is_file(recovery.c_str())) {
        switch (verify(p)) {
            case verdict::usable:
                break;
            case verdict::unusable:
                replace = true;
                break;
            case verdict::unknown:
                pu_log_w(p->tag, "start: the database could not be checked");
                return false;
        }
    }
    if (replace && !pcdsrdb_sqlite_restore_backup(p)) {
        FAIL();
        return false;
    }
    switch (check_version(p)) {
        case verdict::usable:
            break;
        case verdict::unusable:
            if (!pcdsrdb_sqlite_restore_backup(p)) {
                FAIL();
                return false;
            }
            break;
        case verdict::unknown:
            FAIL();
            return false;
    }
    if (!ensure_reset_token(p)) {
        FAIL();
        return false;
    }
    // A start that replaced or checked the file leaves no recovery file of the old one behind.
    remove_if_there(p, recovery);
    return true;
}

pu_bool pcdsrdb_sqlite_free_space_ok(const char *path, const char *tag) {
    static const pu_bool disabled = pu_env_get("PCDSRDB_DISABLE_FREE_SPACE_CHECK") != nullptr;
    constexpr uint64_t minimum_free_bytes = 1000000;
    if (disabled) return true;
    pu_file_system_status fs;
    if (!pu_file_get_system_status(path, &fs)) {
        pu_log_wv(tag, "%s:%u", module_name, static_cast<unsigned>(__LINE__));
        return false;
    }
    if (fs.available < minimum_free_bytes) {
        pu_log_w(tag, "insufficient hard disk space");
        return false;
    }
    return true;
}
