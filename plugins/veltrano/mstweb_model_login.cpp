// Web password, sessions, failed-login waits and the rating lock (see the header).
//
// Decisions a reader would not guess:
// - Files are created with O_NOFOLLOW and their final mode at once, so a link planted in the
//   configuration directory cannot redirect a write and no password file is ever readable by
//   others, not even for a moment.
// - A session file holds the session's CSRF token; tokens and ids come from the strong random
//   source, never from the time-based UUIDs, since knowing one id must not help guess the next.
// - The password check and the legacy rewrite run under the one hash lock, so two good logins
//   at once cannot both rewrite the legacy file.
#include "plugins/veltrano/mstweb_model_login.h"

#include <argon2.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <string>

#include "plugins/veltrano/mstweb_sha1.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_random.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"

namespace {

constexpr const char *kTag = "mstweb";
constexpr const char *kArgon2Prefix = "$argon2id$";
constexpr uint32_t kSaltSize = 16;
// Changing the Argon2 costs, the salt size or this size affects new files only: argon2id_verify
// takes all of them from the stored string, so existing password files keep verifying.
constexpr uint32_t kHashSize = 32;
constexpr size_t kPasswordFileMax = 512;
constexpr uint32_t kSessionAttempts = 1000;
constexpr const char *kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// Held by whoever calls set_password_file or runs a check. It is not recursive, so
// set_password_file itself must not take it. Since write_private uses one fixed temporary name per
// target, the lock also keeps two password writers from removing each other's half-written file,
// and it limits the process to one Argon2 computation, with its large memory need, at a time.
std::mutex g_hash_lock;

// The writes go through a volatile pointer because the compiler could otherwise drop stores to
// memory that is about to be released. The zeroing must come before clear(), which sets the size
// to 0 and would leave the loop nothing to do.
void wipe(std::string *s) {
    volatile char *p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

// Reads at most limit bytes; false when the file cannot be read or is longer.
bool read_small(const std::string &path, size_t limit, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buffer[256];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // The test comes before the append, so out never grows past limit. A file of exactly limit
        // bytes passes, one byte more fails. On failure out may hold the part read so far, so
        // callers must go by the result.
        if (out->size() + static_cast<size_t>(n) > limit) {
            ok = false;
            break;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// Writes path through path.tmp (mode 0600) and a rename.
bool write_private(const std::string &path, const std::string &content) {
    const std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted run would make the O_EXCL open below fail every
    // time, so it is removed first.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        pu_log_wv(kTag, "cannot create %s: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600. Empty content
    // skips the write but still yields a file, which the rating switch relies on, as an empty file
    // has a meaning there.
    bool ok = fchmod(fd, 0600) == 0 &&
              (content.empty() || pu_file_write_all(fd, content.data(), content.size()));
    // The call stands left of && so that it runs even after an earlier failure; for close below,
    // this is what keeps the descriptor from leaking. Syncing before the rename means a crash
    // cannot leave the final name pointing at data that never reached the disk.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // The rename replaces the target in one step, so a reader sees either the whole old file or
    // the whole new one.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        pu_log_wv(kTag, "cannot write %s, the old file stays", path.c_str());
    }
    return ok;
}

// Makes the self-describing Argon2id string, which carries costs, salt and hash. The salt is drawn
// anew on each call, so the same password gives a different string each time and stored strings
// cannot be compared with each other.
bool hash_password(const char *password, std::string *encoded) {
    uint8_t salt[kSaltSize];
    if (!pu_random_get_strong(salt, sizeof salt)) return false;
    const size_t length = argon2_encodedlen(MSTWEB_ARGON2_T, MSTWEB_ARGON2_M_KIB, MSTWEB_ARGON2_P,
                                            kSaltSize, kHashSize, Argon2_id);
    std::string out(length, '\0');
    int rc = argon2id_hash_encoded(MSTWEB_ARGON2_T, MSTWEB_ARGON2_M_KIB, MSTWEB_ARGON2_P, password,
                                   strlen(password), salt, sizeof salt, kHashSize, out.data(),
                                   out.size());
    if (rc != ARGON2_OK) {
        pu_log_wv(kTag, "password hash failed: %s", argon2_error_message(rc));
        return false;
    }
    // argon2_encodedlen counts the terminating NUL, so the buffer is longer than the text. Without
    // the cut, NUL bytes would be written into the password file ahead of the newline.
    out.resize(strlen(out.c_str()));
    *encoded = out;
    return true;
}

// The caller must hold g_hash_lock. The newline added here is stripped again by
// check_password_file before it verifies.
bool set_password_file(const std::string &path, const char *password) {
    if (password == nullptr) return false;
    std::string encoded;
    bool ok = hash_password(password, &encoded) && write_private(path, encoded + "\n");
    wipe(&encoded);
    return ok;
}

// Needs stored to have exactly MSTWEB_SHA1_SIZE bytes, which the caller has checked. The
// differences of all bytes are gathered before the verdict, so the time taken does not tell how
// many leading bytes agree.
bool legacy_equal(const std::string &stored, const char *password) {
    uint8_t digest[MSTWEB_SHA1_SIZE];
    mstweb_sha1 context;
    sha1_init(&context);
    sha1_write(&context, password, strlen(password));
    sha1_final(&context, digest);
    uint8_t diff = 0;
    for (uint32_t i = 0; i < MSTWEB_SHA1_SIZE; ++i) {
        diff |= static_cast<uint8_t>(digest[i] ^ static_cast<uint8_t>(stored[i]));
    }
    volatile uint8_t *v = digest;
    for (uint32_t i = 0; i < MSTWEB_SHA1_SIZE; ++i) v[i] = 0;
    return diff == 0;
}

// The result and match answer different questions: the result says whether the check could be
// carried out, match whether the password fits. A wrong password gives true with match false; a
// missing, oversized or malformed file gives false.
bool check_password_file(const std::string &path, const char *password, pu_bool *match) {
    *match = false;
    if (password == nullptr) return false;
    std::lock_guard<std::mutex> guard(g_hash_lock);
    std::string stored;
    if (!read_small(path, kPasswordFileMax, &stored)) {
        pu_log_dv(kTag, "no readable password file %s", path.c_str());
        return false;
    }
    // A legacy file is the raw digest, recognised by its size and by not starting with the Argon2
    // prefix. This has to come before line ends are trimmed, because a digest may itself end in
    // the byte 0x0A or 0x0D and would lose it.
    if (stored.size() == MSTWEB_SHA1_SIZE && stored.compare(0, 10, kArgon2Prefix) != 0) {
        *match = legacy_equal(stored, password);
        wipe(&stored);
        // Only a matching password can be rehashed, as the digest does not give it back. A failed
        // rewrite is just logged: match stays true and the legacy file remains usable for the next
        // login.
        if (*match && !set_password_file(path, password)) {
            pu_log_wv(kTag, "the legacy password file %s could not be rewritten", path.c_str());
        }
        return true;
    }
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
    // A file shorter than the prefix, an empty one included, compares unequal and is turned away
    // here too.
    if (stored.compare(0, strlen(kArgon2Prefix), kArgon2Prefix) != 0) {
        pu_log_wv(kTag, "password file %s holds no argon2id string", path.c_str());
        wipe(&stored);
        return false;
    }
    int rc = argon2id_verify(stored.c_str(), password, strlen(password));
    wipe(&stored);
    if (rc == ARGON2_OK) {
        *match = true;
        return true;
    }
    // A mismatch is a completed check, so it returns true with match still false. Other codes mean
    // that the string could not be decoded or the hash not computed.
    if (rc == ARGON2_VERIFY_MISMATCH) return true;
    pu_log_wv(kTag, "password file %s cannot be checked: %s", path.c_str(),
              argon2_error_message(rc));
    return false;
}

std::string session_dir(const char *dir) {
    return std::string(dir) + "/session";
}

// Writes two lowercase digits per byte, high half first: 0xA7 becomes "a7". The buffer limits a
// request to 32 bytes, that is 64 digits; a larger one fails.
bool random_hex(uint32_t bytes, std::string *out) {
    uint8_t buffer[32];
    if (bytes > sizeof buffer || !pu_random_get_strong(buffer, bytes)) return false;
    static const char kHex[] = "0123456789abcdef";
    out->clear();
    for (uint32_t i = 0; i < bytes; ++i) {
        out->push_back(kHex[buffer[i] >> 4]);
        out->push_back(kHex[buffer[i] & 15]);
    }
    return true;
}

bool random_uuid(std::string *out) {
    uint8_t uuid[PU_UUID_SIZE];
    if (!pu_random_get_strong(uuid, sizeof uuid)) return false;
    // Sets the version and variant bits of a random UUID: byte 6 of 0xAB becomes 0x4B, byte 8 of
    // 0xFF becomes 0xBF. In the text these are characters 14 and 19, which
    // mstweb_model_session_id_is_well_formed tests, so the two must change together.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
    char text[PU_UUID_TEXT_LENGTH + 1];
    size_t n = pu_uuid_fmt(text, uuid);
    out->assign(text, n);
    return true;
}

// The free pass's token, made once per process.
std::once_flag g_free_pass_once;
std::string g_free_pass_token;

// ---- failed logins ----

struct throttle_entry {
    std::string address;
    uint32_t failures = 0;
    uint64_t until = 0;  // monotonic msec before which no check runs
};

// Guards g_throttle and its iterators. throttle_find does not lock, so its callers hold this for
// as long as they use the iterator it returns.
std::mutex g_throttle_lock;
// Only a recorded failure moves an entry to the front; asking whether a check may run does not.
// The last entry is thus the address whose latest failure lies furthest back.
std::list<throttle_entry> g_throttle;  // most recently used first

std::list<throttle_entry>::iterator throttle_find(const std::string &address) {
    for (auto it = g_throttle.begin(); it != g_throttle.end(); ++it) {
        if (it->address == address) return it;
    }
    return g_throttle.end();
}

}  // namespace

pu_bool mstweb_model_login_prepare_dir(const char *dir) {
    if (dir == nullptr || *dir == '\0') return false;
    // The empty suffix stands for dir itself and must come first, since mkdir does not create
    // missing parents. The session folder is left to mstweb_model_session_generate.
    for (const char *sub : {"", "/login", "/rating"}) {
        const std::string path = std::string(dir) + sub;
        struct stat st;
        // lstat does not follow links, so a link or plain file in the folder's place does not
        // count. mkdir then fails because the name is taken, and the call returns false.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(path.c_str(), 0700) != 0) {
            pu_log_wv(kTag, "cannot make the folder %s: %s", path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

pu_bool mstweb_model_login_set_password(const char *dir, const char *password) {
    if (dir == nullptr) return false;
    std::lock_guard<std::mutex> guard(g_hash_lock);
    return set_password_file(std::string(dir) + "/login/password", password);
}

pu_bool mstweb_model_login_check_password(const char *dir, const char *password, pu_bool *match) {
    if (dir == nullptr) return false;
    return check_password_file(std::string(dir) + "/login/password", password, match);
}

// Tells only that a regular file is there, not that its content can be checked. A damaged password
// file therefore still counts as a stored password.
pu_bool mstweb_model_login_has_password(const char *dir) {
    if (dir == nullptr) return false;
    struct stat st;
    return lstat((std::string(dir) + "/login/password").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

pu_bool mstweb_model_login_password_is_acceptable(const char *password) {
    if (password == nullptr) return false;
    size_t n = strlen(password);
    // strspn gives the length of the leading run of allowed characters; it equals n only if the
    // whole password consists of ASCII letters and digits.
    return n >= MSTWEB_PASSWORD_MIN && n <= MSTWEB_PASSWORD_MAX && strspn(password, kAlphabet) == n;
}

// Accepts just the form random_uuid produces: lowercase hex in groups of 8-4-4-4-12. Since neither
// a slash nor a dot passes, an id that passed can be appended to the session folder's path without
// leading out of it. Functions that build a path from an id must call this first.
pu_bool mstweb_model_session_id_is_well_formed(const char *id) {
    if (id == nullptr || strlen(id) != MSTWEB_SESSION_ID_LENGTH) return false;
    for (int i = 0; i < MSTWEB_SESSION_ID_LENGTH; ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// The file's modification time is the session's age, and the checks here do not touch it, so using
// a session does not prolong it. A missing folder counts as success, as there is nothing to
// expire.
pu_bool mstweb_model_session_remove_expired(const char *dir) {
    if (dir == nullptr) return false;
    const std::string folder = session_dir(dir);
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return errno == ENOENT;
    const int32_t now = pu_time_sec(nullptr);
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // another request removed it meanwhile
            pu_log_wv(kTag, "cannot examine the session file %s", path.c_str());
            ok = false;
            break;
        }
        // Both sides are widened so that the subtraction cannot overflow 32 bits. A session
        // exactly MSTWEB_SESSION_LIFETIME_SEC old is kept; one second more removes it.
        if (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) >
            MSTWEB_SESSION_LIFETIME_SEC) {
            unlink(path.c_str());
        }
    }
    closedir(d);
    return ok;
}

// On success id receives a newly allocated string that the caller must free; on early failures it
// is NULL. The file name is the session id and the content its CSRF token, so creating the file is
// what makes the session exist.
pu_bool mstweb_model_session_generate(const char *dir, char **id) {
    if (dir == nullptr || id == nullptr) return false;
    *id = nullptr;
    const std::string folder = session_dir(dir);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(folder.c_str(), 0700) != 0) {
            pu_log_wv(kTag, "cannot make the session folder %s", folder.c_str());
            return false;
        }
    } else if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        pu_log_wv(kTag, "cannot close the session folder %s to others", folder.c_str());
        return false;
    }
    if (!mstweb_model_session_remove_expired(dir)) return false;
    for (uint32_t attempt = 0; attempt < kSessionAttempts; ++attempt) {
        std::string text, token;
        if (!random_uuid(&text) || !random_hex(MSTWEB_CSRF_TOKEN_LENGTH / 2, &token)) {
            pu_log_wv(kTag, "no random bytes for a session");
            return false;
        }
        const std::string path = folder + "/" + text;
        // O_EXCL makes a name clash fail instead of taking over another session's file. Any
        // failure to open uses up one attempt, and the next one draws a fresh id and token.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        bool ok = pu_file_write_all(fd, token.data(), token.size());
        ok = close(fd) == 0 && ok;
        if (!ok) {
            unlink(path.c_str());
            continue;
        }
        return pu_str_clone(text.c_str(), id);
    }
    pu_log_wv(kTag, "no session file could be made in %s", folder.c_str());
    return false;
}

// Expired files are removed first, so the mere presence of the file then proves that the session
// is still in force. If the clean-up fails, the session is refused.
pu_bool mstweb_model_session_is_valid(const char *dir, const char *id) {
    if (dir == nullptr || !mstweb_model_session_id_is_well_formed(id)) return false;
    if (!mstweb_model_session_remove_expired(dir)) return false;
    struct stat st;
    return lstat((session_dir(dir) + "/" + id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

pu_bool mstweb_model_session_remove(const char *dir, const char *id) {
    if (dir == nullptr) return false;
    if (!mstweb_model_session_remove_expired(dir)) return false;
    // A malformed id cannot name a session file, so there is nothing to remove and the call
    // succeeds.
    if (!mstweb_model_session_id_is_well_formed(id)) return true;
    unlink((session_dir(dir) + "/" + id).c_str());
    return true;
}

pu_bool mstweb_model_session_get_csrf_token(const char *dir, const char *id, pu_uchar_array *out) {
    if (id == nullptr) return false;
    if (strcmp(id, MSTWEB_FREE_PASS) == 0) {
        // Requests with the free pass have no session file, so they share one token held in
        // memory, which changes when the process restarts. If the random source fails, the token
        // stays empty for the life of the process and each call returns false.
        std::call_once(g_free_pass_once, [] {
            if (!random_hex(MSTWEB_CSRF_TOKEN_LENGTH / 2, &g_free_pass_token)) {
                g_free_pass_token.clear();
            }
        });
        return !g_free_pass_token.empty() && pu_uchar_array_copys(out, g_free_pass_token.c_str());
    }
    if (dir == nullptr || !mstweb_model_session_id_is_well_formed(id)) return false;
    std::string token;
    // With the limit set to the token length, a longer file fails in read_small and a shorter one,
    // such as a file still being written, fails the size test.
    if (!read_small(session_dir(dir) + "/" + id, MSTWEB_CSRF_TOKEN_LENGTH, &token) ||
        token.size() != MSTWEB_CSRF_TOKEN_LENGTH) {
        return false;
    }
    return pu_uchar_array_copys(out, token.c_str());
}

// Empty strings never match, not even each other, so a missing token cannot pass as equal to a
// missing parameter. With equal lengths, all characters are compared whatever the first
// difference.
pu_bool mstweb_model_token_equal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    size_t n = strlen(a);
    if (n == 0 || n != strlen(b)) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

pu_bool mstweb_model_login_throttle_allows(const char *address, uint64_t now_msec) {
    if (address == nullptr) return true;
    std::lock_guard<std::mutex> guard(g_throttle_lock);
    auto it = throttle_find(address);
    // An address still within its free failures has until at 0 and so passes at any time. Nothing
    // is recorded here; the outcome of the check goes to mstweb_model_login_throttle_record.
    return it == g_throttle.end() || now_msec >= it->until;
}

void mstweb_model_login_throttle_record(const char *address, pu_bool success, uint64_t now_msec) {
    if (address == nullptr) return;
    std::lock_guard<std::mutex> guard(g_throttle_lock);
    auto it = throttle_find(address);
    // One good login forgets the address altogether, so its next failure counts as the first
    // again.
    if (success) {
        if (it != g_throttle.end()) g_throttle.erase(it);
        return;
    }
    if (it == g_throttle.end()) {
        // The list never exceeds MSTWEB_LOGIN_ADDRESSES entries; the one dropped loses its count
        // and its wait.
        if (g_throttle.size() >= MSTWEB_LOGIN_ADDRESSES) g_throttle.pop_back();
        g_throttle.push_front(throttle_entry{address, 0, 0});
        it = g_throttle.begin();
    } else {
        g_throttle.splice(g_throttle.begin(), g_throttle, it);
    }
    if (it->failures < 64) ++it->failures;
    if (it->failures >= MSTWEB_LOGIN_FREE_FAILURES) {
        uint64_t wait = MSTWEB_LOGIN_WAIT_FIRST_MSEC;
        // The failure that reaches MSTWEB_LOGIN_FREE_FAILURES brings the first wait, and each
        // further one doubles it: two failures more give four times the first wait, up to the
        // maximum. The loop stops once the maximum is reached, so the doubling does not run on
        // towards overflow.
        for (uint32_t i = MSTWEB_LOGIN_FREE_FAILURES;
             i < it->failures && wait < MSTWEB_LOGIN_WAIT_MAX_MSEC; ++i) {
            wait *= 2;
        }
        if (wait > MSTWEB_LOGIN_WAIT_MAX_MSEC) wait = MSTWEB_LOGIN_WAIT_MAX_MSEC;
        it->until = now_msec + wait;
        pu_log_wv(kTag, "%u failed logins from %s, next check in %u ms", it->failures, address,
                  static_cast<unsigned>(wait));
    }
}

void mstweb_model_login_throttle_clear(void) {
    std::lock_guard<std::mutex> guard(g_throttle_lock);
    g_throttle.clear();
}

pu_bool mstweb_model_rating_set_password(const char *dir, const char *password) {
    if (dir == nullptr) return false;
    std::lock_guard<std::mutex> guard(g_hash_lock);
    return set_password_file(std::string(dir) + "/rating/password", password);
}

pu_bool mstweb_model_rating_check_password(const char *dir, const char *password, pu_bool *match) {
    if (dir == nullptr) return false;
    return check_password_file(std::string(dir) + "/rating/password", password, match);
}

// The switch is a file: absent means off, empty means on for good, and four bytes mean on only
// while the run file starts with the same four.
pu_bool mstweb_model_rating_enable(const char *dir, pu_bool on, pu_bool persistent) {
    if (dir == nullptr) return false;
    std::string run;
    // Read before anything is changed, so an unreadable run file leaves the switch as it was, even
    // when turning it off.
    if (!read_small(std::string(dir) + "/run", 4096, &run)) {
        pu_log_wv(kTag, "cannot read the run file in %s", dir);
        return false;
    }
    const std::string path = std::string(dir) + "/rating/enable";
    unlink(path.c_str());
    if (!on) return true;
    if (persistent) return write_private(path, std::string());
    // The old switch is already gone here, so this failure leaves the lock off.
    if (run.size() < 4) {
        pu_log_wv(kTag, "the run file in %s holds fewer than 4 bytes", dir);
        return false;
    }
    return write_private(path, run.substr(0, 4));
}

// The result tells whether the switch could be read, enabled whether it is on. No switch file is a
// normal "off" and returns true; a size other than 0 or 4 bytes is an error.
pu_bool mstweb_model_rating_is_enabled(const char *dir, pu_bool *enabled, pu_bool *persistent) {
    if (dir == nullptr || enabled == nullptr || persistent == nullptr) return false;
    *enabled = *persistent = false;
    std::string run;
    if (!read_small(std::string(dir) + "/run", 4096, &run)) {
        pu_log_wv(kTag, "cannot read the run file in %s", dir);
        return false;
    }
    pu_log_dv(kTag, "run: %.*s", static_cast<int>(run.size() < 4 ? run.size() : 4), run.c_str());
    const std::string path = std::string(dir) + "/rating/enable";
    std::string content;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        pu_log_dv(kTag, "rating: enabled[%u] persistent[%d]", 0u, 0);
        return true;
    }
    if (!read_small(path, 16, &content)) return false;
    if (content.empty()) {
        *enabled = *persistent = true;
    } else if (content.size() == 4) {
        *enabled = run.size() >= 4 && run.compare(0, 4, content) == 0;
    } else {
        pu_log_wv(kTag, "the rating switch %s has %u bytes", path.c_str(),
                  static_cast<unsigned>(content.size()));
        return false;
    }
    pu_log_dv(kTag, "rating: enabled[%u] persistent[%d]", static_cast<unsigned>(*enabled),
              static_cast<int>(*persistent));
    return true;
}
