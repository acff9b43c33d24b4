// Start-up of a content database file for both back ends; see cdsrdb/pcdsrdb_sqlite_start.h.
#include "cdsrdb/pcdsrdb_sqlite_start.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "cdsrdb/pcdsrdb_sqlite_file.h"
#include "util/pu_array.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_time.h"

namespace {

// The comparison in pcdsrdb_sqlite_free_space_ok is strict: 999999 free bytes fail and exactly
// 1000000 pass.
constexpr uint64_t minimum_free_bytes = 1000000;

// Expands to a use of whatever p is in scope: the parameter in the free functions, the member
// inside session. A function without a p, such as the free-space check, has to log by its own tag.
#define FAIL(what) pcdsrdb_log_fail(p->tag, what)

// True for an entry of any size, an empty file included. The start uses a stricter test for the
// database itself, which must also have a size other than 0.
pu_bool exists(const std::string &path) {
    pu_file_status st;
    return pu_file_get_status(path.c_str(), &st);
}

// Opens with truncation, so the companion ends up empty; its presence alone carries the message to
// the next start.
pu_bool create_companion(const pcdsrdb_sqlite_start_params *p, const char *suffix) {
    std::string name = std::string(p->path) + suffix;
    int fd = -1;
    pu_bool ok = pu_file_open_truncate_private(&fd, name.c_str());
    pu_file_close(fd);
    if (!ok) FAIL("create a companion file");
    return ok;
}

// A connection of the back end with an open write transaction; ended by end() or when it
// goes out of scope (rolled back).
struct session {
    const pcdsrdb_sqlite_start_params *p;
    pcdsrdb_connection *c = nullptr;
    pu_bool open = false;
    // Either step may fail, and open stays false in both cases. Callers must therefore test open
    // before they use handle(); the destructor frees a connection whose transaction never began.
    explicit session(const pcdsrdb_sqlite_start_params *params) : p(params) {
        c = pcdsrdb_create_connection(p->db);
        if (!c) {
            FAIL("create a connection to the database");
            return;
        }
        open = pcdsrdb_begin(p->db, c);
        if (!open) FAIL("begin a transaction on the database");
    }
    // A copy would end the same transaction and free the same connection a second time.
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    struct sqlite3 *handle() const {
        return p->handle_of(c);
    }
    pu_bool end(pu_bool commit) {
        if (!open) return false;
        // Cleared before the call, so a commit that fails is not followed by a rollback from the
        // destructor, and a second end() just returns false.
        open = false;
        pu_bool ok = commit ? pcdsrdb_commit(p->db, c) : pcdsrdb_rollback(p->db, c);
        if (!ok) FAIL("end the transaction on the database");
        return ok;
    }
    ~session() {
        // The transaction has to end before its connection is freed.
        if (open) end(false);
        if (c) pcdsrdb_free_connection(p->db, c);
    }
};

// The start keeps the file on usable, replaces it on unusable, and on unknown fails without
// touching it.
enum class verdict { usable, unusable, unknown };

// The integrity check after a cut-off write.
verdict verify(const pcdsrdb_sqlite_start_params *p) {
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_d(p->tag, "Verification of the DB is started.");
    verdict result = verdict::unknown;
    pu_file_status st;
    if (!pu_file_get_status(p->path, &st) || st.size == 0) {
        result = verdict::unusable;
    } else {
        // The session lives only in this branch, so its connection is gone before the caller
        // starts to salvage or replace the file.
        session s(p);
        if (s.open) {
            pu_bool damaged = false;
            if (pcdsrdb_sqlite2db_integrity_check(s.handle(), &damaged)) {
                // A passed check counts only once the commit succeeds; otherwise the result stays
                // unknown and the start fails with the file kept.
                if (s.end(true)) result = verdict::usable;
            } else {
                FAIL("verify the database file");
                s.end(false);
                // Only a check that reports damage condemns the file. One that failed for another
                // reason leaves damaged false and gives unknown.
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

// The version text: usable when it is the expected one, unusable when it is another or
// cannot be read from a damaged file.
verdict check_version(const pcdsrdb_sqlite_start_params *p) {
    session s(p);
    if (!s.open) {
        FAIL("check the database version");
        return verdict::unknown;
    }
    pu_uchar_array version;
    pu_uchar_array_init(&version);
    pu_bool damaged = false;
    verdict result = verdict::unknown;
    if (pcdsrdb_sqlite2db_get_db_version(s.handle(), &version, &damaged)) {
        if (s.end(true)) {
            // Any difference makes the file unusable, whether its version is older or newer;
            // nothing here converts one version to another.
            result = pu_str_diff(pu_uchar_array_str(&version), p->version) == 0 ? verdict::usable
                                                                                : verdict::unusable;
        }
    } else {
        FAIL("check the database version");
        s.end(false);
        if (damaged) result = verdict::unusable;
    }
    pu_array_free(&version);
    return result;
}

// Looks for a token in a first session that is rolled back, and writes one in a second session
// only if none was found. The inner block closes the first connection before the second
// transaction begins. The token's text is dropped, since only its presence matters.
pu_bool ensure_reset_token(const pcdsrdb_sqlite_start_params *p) {
    {
        session s(p);
        if (s.open) {
            pu_uchar_array token;
            pu_uchar_array_init(&token);
            pu_bool have = pcdsrdb_sqlite2db_get_reset_token(s.handle(), &token);
            pu_array_free(&token);
            s.end(false);
            if (have) return true;
        }
    }
    session s(p);
    // When the renewal fails, the return leaves the transaction open and the session's destructor
    // rolls it back.
    if (!s.open || !pcdsrdb_sqlite2db_renew_reset_token(s.handle())) {
        FAIL("make sure a reset token is stored");
        return false;
    }
    return s.end(true);
}

// Replaces a damaged file by what can be salvaged from it, or by the template when nothing
// can be read.
pu_bool salvage_or_restore(const pcdsrdb_sqlite_start_params *p) {
    pu_bool salvaged = false;
    pu_bool ok = pcdsrdb_sqlite_file_salvage(p->path, p->template_path, p->aside_suffix,
                                             p->salvage_fixup, &salvaged);
    // Both flags are needed: a call can succeed without having salvaged anything, and that case
    // goes on to the template as well.
    if (ok && salvaged) {
        pu_log_w(p->tag, "start: the damaged database was salvaged");
        return true;
    }
    pu_log_w(p->tag, "start: the damaged database is replaced by the template");
    return pcdsrdb_sqlite_restore_backup(p);
}

}  // namespace

pu_bool pcdsrdb_sqlite_restore_backup(const pcdsrdb_sqlite_start_params *p) {
    // This must come before the removal of the companions, because the "-wal" moves aside together
    // with the old file.
    pcdsrdb_sqlite_file_keep_aside(p->path, p->aside_suffix);
    pcdsrdb_sqlite_file_remove_companions(p->path);
    pu_bool ok = pcdsrdb_sqlite_file_copy_template(p->template_path, p->path);
    if (!ok) {
        FAIL("restore the backup of the database");
        // A partly written copy would have a size other than 0, and the next start would take it
        // for an existing database.
        if (exists(p->path)) pu_file_remove(p->path);
    }
    return ok;
}

pu_bool pcdsrdb_sqlite_start_database(const pcdsrdb_sqlite_start_params *p) {
    const std::string reset = std::string(p->path) + ".res";
    const std::string recovery = std::string(p->path) + ".rec";
    if (exists(reset)) {
        if (!pu_file_remove(reset.c_str()))
            pu_log_wv(p->tag, "cannot remove the reset request %s", reset.c_str());
        // With the file gone, present below is false, so the reset continues as an ordinary
        // restore from the template.
        if (exists(p->path) && !pu_file_remove(p->path))
            pu_log_wv(p->tag, "cannot remove %s for its reset", p->path);
        // The companions of the removed file must not be applied to its successor.
        pcdsrdb_sqlite_file_remove_companions(p->path);
    }
    pu_file_status st;
    // The size is read only if the status call succeeded. A file of 0 bytes counts as missing and
    // is restored, even when a recovery file exists.
    const pu_bool present = pu_file_get_status(p->path, &st) && st.size != 0;
    // The integrity check runs only when a recovery file is there; a present file without one goes
    // straight to the version check.
    if (present && pu_file_is_file(recovery.c_str())) {
        switch (verify(p)) {
            case verdict::usable:
                break;
            case verdict::unusable:
                if (!salvage_or_restore(p)) {
                    pu_log_wv(p->tag, "cannot salvage or restore the damaged database %s", p->path);
                    return false;
                }
                break;
            case verdict::unknown:
                pu_log_w(p->tag, "start: the database could not be checked");
                // The session's own transaction removed it; the next start checks again.
                create_companion(p, ".rec");
                return false;
        }
    } else if (!present && !pcdsrdb_sqlite_restore_backup(p)) {
        pu_log_wv(p->tag, "cannot create the database %s from its backup or template", p->path);
        return false;
    }
    // Reached on every path that has not failed, so a salvaged or freshly restored file has its
    // version checked too.
    switch (check_version(p)) {
        case verdict::usable:
            break;
        case verdict::unusable:
            // No salvage is tried here: a file of another version is put aside whole and the
            // template takes its place.
            if (!pcdsrdb_sqlite_restore_backup(p)) {
                pu_log_wv(p->tag, "cannot restore %s, whose version is unusable", p->path);
                return false;
            }
            break;
        case verdict::unknown:
            pu_log_wv(p->tag, "cannot read the version of the database %s", p->path);
            return false;
    }
    // Comes after every possible replacement, since a restore swaps the whole file along with any
    // token stored in it.
    if (!ensure_reset_token(p)) {
        pu_log_wv(p->tag, "cannot store a reset token in the database %s", p->path);
        return false;
    }
    // A start that replaced the file leaves no recovery file of the old one behind.
    if (exists(recovery)) pu_file_remove(recovery.c_str());
    return true;
}

pu_bool pcdsrdb_sqlite_free_space_ok(const char *path, const char *tag) {
    // Only the presence of the variable counts, so a value such as "0" also turns the check off.
    static const pu_bool disabled = pu_env_get("PCDSRDB_DISABLE_FREE_SPACE_CHECK") != nullptr;
    if (disabled) return true;
    pu_file_system_status fs;
    // Free space that cannot be read is treated as too little, but the short_of_space flag is left
    // as it was.
    if (!pu_file_get_system_status(path, &fs)) {
        pu_log_wv(tag, "cannot read the free space of the file system of %s: %s", path,
                  strerror(errno));
        return false;
    }
    // Writers poll this while they wait for space: the warning is given when the space runs
    // short, and again only after it came back, so a long wait does not flood the log.
    static std::atomic<bool> short_of_space{false};
    if (fs.available < minimum_free_bytes) {
        // exchange returns the previous value, so of several threads that find space short at once
        // only one logs the warning. Successive readings of 900000, 800000 and 2000000 bytes give
        // a warning, a debug line and then the message that space is sufficient again.
        if (!short_of_space.exchange(true)) {
            pu_log_wv(tag, "insufficient hard disk space for %s: %llu bytes free, %llu needed",
                      path, static_cast<unsigned long long>(fs.available),
                      static_cast<unsigned long long>(minimum_free_bytes));
        } else {
            pu_log_dv(tag, "insufficient hard disk space for %s: %llu bytes free", path,
                      static_cast<unsigned long long>(fs.available));
        }
        return false;
    }
    if (short_of_space.exchange(false)) {
        pu_log_iv(tag, "hard disk space for %s is sufficient again: %llu bytes free", path,
                  static_cast<unsigned long long>(fs.available));
    }
    return true;
}
