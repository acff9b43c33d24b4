// The PIN code store of the TransferTool: the file, its restore from ".bak", constant-time
// comparisons with their lockout, and the setter.
#include "transfer/tool/transfer_tool_pin.h"

#include <string.h>

#include "util/pu_array.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "transfer_tool";
constexpr size_t kReadBlock = 256;
constexpr const char *kBackupSuffix = ".bak";
// The sibling that is written whole and then renamed over the file.
constexpr const char *kWriteSuffix = ".new";

// Reads the first line (up to CR, LF or a zero byte), at most TRANSFER_TOOL_PIN_LINE_MAX bytes.
bool read_first_line(const char *path, std::string *line) {
    // A missing path or one that is not a regular file fails here, before anything needs closing.
    // An empty file succeeds with an empty line, which load_locked then rejects because it lacks
    // two fields.
    int fd = -1;
    if (!pu_file_is_file(path) || !pu_file_open_read(&fd, path)) return false;
    line->clear();
    bool ok = true;
    bool ended = false;
    char block[kReadBlock];
    while (!ended && line->size() < TRANSFER_TOOL_PIN_LINE_MAX) {
        size_t count = 0;
        if (!pu_file_read(fd, block, sizeof block, &count)) {
            ok = false;
            break;
        }
        // End of file also ends the line, so a file without a line end is accepted.
        if (count == 0) break;
        for (size_t i = 0; i < count && line->size() < TRANSFER_TOOL_PIN_LINE_MAX; ++i) {
            if (block[i] == '\n' || block[i] == '\r' || block[i] == '\0') {
                ended = true;
                break;
            }
            line->push_back(block[i]);
        }
    }
    pu_file_close(fd);
    return ok;
}

// Accepts the text only if the scan consumed all of it: "12x" scans 2 of 3 characters and is
// refused, as are NULL and "".
bool parse_uint32(const char *text, uint32_t *out) {
    return text != nullptr && *text != '\0' && pu_str_scan_uint32(text, out) == strlen(text);
}

// The caller holds pin->lock. The old code and age are dropped before the file is read, so after a
// failed load check_locked matches nothing and the age is 0. The failure count and any running
// lockout are left alone, so reloading does not end a lockout.
bool load_locked(transfer_tool_pin *pin, const char *path) {
    pin->loaded = false;
    pin->code.clear();
    pin->age = 0;
    std::string line;
    if (path == nullptr || !read_first_line(path, &line)) return false;
    pu_str_array fields;
    pu_str_array_init(&fields);
    uint32_t age = 0;
    const bool ok = pu_csv_split(line.c_str(), &fields) && pu_array_count(&fields.list) == 2 &&
                    parse_uint32(pu_str_array_get_pos(&fields, 1), &age);
    if (ok) {
        pin->code = pu_str_array_get_pos(&fields, 0);
        pin->age = age;
        pin->loaded = true;
    }
    pu_str_array_free(&fields);
    return ok;
}

// Byte comparison whose time depends only on the lengths.
bool equal_constant_time(const std::string &a, const char *b) {
    const size_t nb = strlen(b);
    const size_t n = a.size() > nb ? a.size() : nb;
    // Unequal lengths mark a difference at once, yet the loop still runs to the longer length,
    // with zeros standing in for the shorter side. Differences are gathered in diff instead of
    // returning early, which would reveal how many leading bytes match.
    unsigned char diff = a.size() == nb ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < nb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

uint64_t now_msec() {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now;
}

// Compares under the lock and keeps the failure count. NULL (absent) neither matches nor counts.
bool check_locked(transfer_tool_pin *pin, const char *code) {
    if (code == nullptr) return false;
    const uint64_t now = now_msec();
    // During a lockout even the right code is refused, and attempts neither count nor extend it.
    if (now < pin->locked_until_msec) return false;
    // With no code loaded, every code given counts as a failure.
    if (pin->loaded && equal_constant_time(pin->code, code)) {
        pin->failures = 0;
        pin->lockout_msec = 0;
        return true;
    }
    // The count restarts with each lockout, so the next one takes another full run of failures.
    // Lockouts double up to the maximum: with first 1000 and maximum 5000 they last 1000, 2000,
    // 4000, then 5000, since 4000 is above half the maximum. Testing against half keeps the
    // doubling from passing the maximum. Only a right code sets the length back to zero.
    if (++pin->failures >= TRANSFER_TOOL_PIN_FAILURES_MAX) {
        pin->failures = 0;
        pin->lockout_msec = pin->lockout_msec == 0 ? pin->lockout_first_msec
                            : pin->lockout_msec > pin->lockout_max_msec / 2 ? pin->lockout_max_msec
                                                                            : pin->lockout_msec * 2;
        pin->locked_until_msec = now + pin->lockout_msec;
        pu_log_wv(kTag, "%u wrong PIN codes: PIN codes are refused for %u s",
                  TRANSFER_TOOL_PIN_FAILURES_MAX, pin->lockout_msec / 1000u);
    }
    return false;
}

bool valid_new_code(const char *code) {
    if (code == nullptr) return false;
    const size_t n = strlen(code);
    if (n == 0 || n > TRANSFER_TOOL_PIN_CODE_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the
        // cast lets UTF-8 codes through. Control characters must be refused because CR or LF would
        // end the line early in read_first_line.
        const auto c = static_cast<unsigned char>(code[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Writes the bytes to path's sibling with mode 0600 and renames it over path.
bool replace_file(const char *path, const void *data, size_t length) {
    const std::string tmp = std::string(path) + kWriteSuffix;
    int fd = -1;
    // The data is flushed before the rename, so path is not switched to a file whose contents are
    // still unwritten. Until the rename, a failure leaves path as it was.
    bool ok = pu_file_open_truncate_private(&fd, tmp.c_str()) &&
              pu_file_write_all(fd, data, length) && pu_file_flush(fd);
    // The close comes first in the expression so that it runs even after a failed write; its own
    // failure also stops the rename.
    ok = pu_file_close(fd) && ok;
    ok = ok && pu_file_rename(tmp.c_str(), path);
    if (!ok) pu_file_remove(tmp.c_str());
    return ok;
}

}  // namespace

pu_bool transfer_tool_load_pin_code(transfer_tool_pin *pin, const char *path) {
    std::lock_guard<std::mutex> guard(pin->lock);
    return load_locked(pin, path);
}

// Works on the files alone and leaves the record as it is, so the caller has to load again
// afterwards. The backup is copied rather than renamed, which keeps it for another restore.
pu_bool transfer_tool_restore_pin_code(const char *path) {
    if (path == nullptr) return false;
    const std::string backup = std::string(path) + kBackupSuffix;
    const std::string tmp = std::string(path) + kWriteSuffix;
    int in = -1;
    int out = -1;
    bool ok = pu_file_is_file(backup.c_str()) && pu_file_open_read(&in, backup.c_str()) &&
              pu_file_open_truncate_private(&out, tmp.c_str());
    char block[kReadBlock];
    while (ok) {
        size_t count = 0;
        ok = pu_file_read(in, block, sizeof block, &count);
        // A count of zero with ok still true is the end of the backup, the only way out of the
        // loop that leads to the rename.
        if (!ok || count == 0) break;
        ok = pu_file_write_all(out, block, count);
    }
    ok = ok && pu_file_flush(out);
    pu_file_close(in);
    ok = pu_file_close(out) && ok;
    ok = ok && pu_file_rename(tmp.c_str(), path);
    if (!ok) {
        pu_file_remove(tmp.c_str());
        // A failed restore removes path as well, so a later load finds no file there.
        pu_file_remove(path);
        pu_log_wv(kTag, "cannot restore the PIN code file %s from %s", path, backup.c_str());
        return false;
    }
    pu_log_wv(kTag, "the PIN code file %s could not be loaded and was restored from %s", path,
              backup.c_str());
    return true;
}

// Restores at most once. The second load is needed to fill the record, and it also catches a
// backup that copies well but does not parse.
pu_bool transfer_tool_pin_open(transfer_tool_pin *pin, const char *path) {
    if (transfer_tool_load_pin_code(pin, path)) return true;
    if (transfer_tool_restore_pin_code(path) && transfer_tool_load_pin_code(pin, path)) {
        return true;
    }
    pu_log_ev(kTag, "cannot load the PIN code file %s", path != nullptr ? path : "(none)");
    return false;
}

// A wrong code here counts towards the lockout like in the other calls; a NULL code just yields
// the stored age.
uint32_t transfer_tool_pin_age_limit(transfer_tool_pin *pin, const char *code) {
    std::lock_guard<std::mutex> guard(pin->lock);
    return check_locked(pin, code) ? TRANSFER_TOOL_AGE_UNLIMITED : pin->age;
}

pu_bool transfer_tool_pin_match(transfer_tool_pin *pin, const char *code) {
    std::lock_guard<std::mutex> guard(pin->lock);
    return check_locked(pin, code);
}

// The outputs are written only when the code matches.
pu_bool transfer_tool_pin_get(transfer_tool_pin *pin, const char *code, std::string *code_out,
                              uint32_t *age_out) {
    std::lock_guard<std::mutex> guard(pin->lock);
    if (!check_locked(pin, code)) return false;
    *code_out = pin->code;
    *age_out = pin->age;
    return true;
}

pu_bool transfer_tool_pin_set(transfer_tool_pin *pin, const char *path, const char *code,
                              const char *code_new, const char *age_limit) {
    std::lock_guard<std::mutex> guard(pin->lock);
    // The current code is checked before the new values, so a wrong one counts as a failure
    // whatever else was passed.
    if (!check_locked(pin, code)) return false;
    uint32_t age = 0;
    if (!valid_new_code(code_new) || !parse_uint32(age_limit, &age) || path == nullptr) {
        return false;
    }
    pu_log_dv(kTag, "pin_code_path : %s", path);
    pu_log_dv(kTag, "age_limit     : %u", age);
    // The file must already exist: the setter replaces it but does not create a first one.
    if (age > TRANSFER_TOOL_AGE_LIMIT_MAX || !pu_file_is_file(path)) return false;
    // Zero stays zero; other ages are stored with the offset added, and load_locked keeps that
    // stored form in pin->age without taking the offset off.
    const uint32_t stored = age == 0 ? 0 : age + TRANSFER_TOOL_AGE_OFFSET;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // A uint32_t has at most ten digits, so 16 bytes are enough.
    char number[16];
    const size_t digits = pu_str_fmt_uint32(number, stored);
    bool ok = pu_csv_cat(&text, code_new) &&
              pu_array_catn(&text, number, static_cast<uint32_t>(digits)) &&
              pu_uchar_array_cato(&text, 0);
    ok = ok && replace_file(path, text.data, pu_array_count(&text));
    pu_array_free(&text);
    if (!ok) {
        pu_log_wv(kTag, "cannot write the PIN code file %s", path);
        return false;
    }
    // Reading the file back makes the record match what is on disk. load_locked is called directly
    // because the lock is already held and std::mutex cannot be taken twice by one thread. If this
    // load fails, the record holds no code; a failed write above leaves the old one in force.
    if (!load_locked(pin, path)) {
        pu_log_wv(kTag, "cannot load the PIN code file %s after writing it", path);
        return false;
    }
    return true;
}

// Ends a running lockout at once but keeps the failure count and the last lockout length, so the
// next lockout goes on doubling from there under the new maximum.
void transfer_tool_pin_set_lockout(transfer_tool_pin *pin, uint32_t first_msec, uint32_t max_msec) {
    std::lock_guard<std::mutex> guard(pin->lock);
    pin->lockout_first_msec = first_msec;
    pin->lockout_max_msec = max_msec;
    pin->locked_until_msec = 0;
}
