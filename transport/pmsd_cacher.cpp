// The transcoding cache: key records in the key/value store, entry folders in the hashed tree.
#include "transport/pmsd_cacher.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_uuid.h"

namespace {

// Keeps finished files under a path computed from their key and a UUID held in the key/value
// store. A producer asks for a temporary path, writes its file there and hands it to store, which
// finds or creates the key's record and renames the file into the entry folder; lookup repeats the
// same computation to find it. Removal deletes the folder first and the record after it. The
// database and folders must be set before use, and prepare run before files are produced. The lock
// covers both the transaction and the file work, so that record and folder change together.
constexpr const char *kTag = "pmsd_cacher";

// The stored path always ends in "/", because the other functions simply append names to it. The
// old value is freed before path is read, so path must not point into it. An empty or null path
// leaves the field NULL and returns false.
bool set_dir(char **field, const char *path) {
    pu_alloc_free(*field);
    *field = nullptr;
    if (path == nullptr || *path == '\0') return false;
    std::string copy = path;
    if (copy.back() != '/') copy += '/';
    return pu_str_clone(copy.c_str(), field);
}

// Empty text means that no UUID could be made; callers must test for it, or they would build a
// path without a name.
std::string new_uuid_text() {
    uint8_t uuid[PU_UUID_SIZE];
    char text[PU_UUID_TEXT_LENGTH + 1];
    if (!pu_uuid_create(uuid)) return {};
    text[pu_uuid_fmt(text, uuid)] = '\0';
    return text;
}

bool make_dir(const std::string &path) {
    // A folder that already exists is a success, but a file of that name is not.
    return mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && pu_file_is_dir(path.c_str()));
}

// Removes the regular files of a folder (and, with remove_dir, the folder itself).
bool empty_dir(const std::string &dir, bool remove_dir) {
    // dir must end in "/", since entry names are appended directly.
    DIR *d = opendir(dir.c_str());
    // A missing folder is already empty, so it is a success unless its removal was asked for. In
    // that case errno stays ENOENT for remove_keys to examine.
    if (d == nullptr) return !remove_dir && errno == ENOENT;
    bool ok = true;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = dir + e->d_name;
        struct stat st {};
        // lstat does not follow links, so symbolic links and subfolders are left alone. With
        // remove_dir set, such a leftover makes the rmdir below fail.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // One failed unlink does not stop the loop; the rest are still deleted and the failure is
        // reported at the end.
        if (unlink(path.c_str()) != 0) ok = false;
    }
    closedir(d);
    return ok && (!remove_dir || rmdir(dir.c_str()) == 0);
}

// The entry name of the key, read in the open transaction; empty when there is none.
bool read_entry(prdb *db, const char *key, std::string *entry) {
    char *value = nullptr;
    entry->clear();
    // A get that returns false counts as "no entry", so callers must look at entry rather than at
    // the result alone.
    if (!prdb_get_string(db, key, &value)) return true;
    if (value != nullptr) entry->assign(value, strnlen(value, PU_UUID_TEXT_LENGTH));
    pu_alloc_free(value);
    return true;
}

// Even and odd byte positions feed two separate hashes, each taken mod 100 to name a folder level.
// For the key "/a/b", h1 takes "/" and "/": 47 * 33 + 47 = 1598, giving 98; h2 takes "a" and "b":
// 97 * 33 + 98 = 3299, giving 99. The folder is thus 98/99/ and the entry name. Bytes are read as
// unsigned so that non-ASCII keys hash alike on every platform. Changing this formula would make
// existing entries unreachable, as the path is not stored.
std::string entry_dir(const char *cache_dir, const char *key, const std::string &entry) {
    uint32_t h1 = 0;
    uint32_t h2 = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(key);
    for (size_t i = 0; bytes[i] != '\0'; ++i) {
        if (i % 2 == 0) {
            h1 = h1 * 33u + bytes[i];
        } else {
            h2 = h2 * 33u + bytes[i];
        }
    }
    return std::string(cache_dir) + std::to_string(h1 % 100) + '/' + std::to_string(h2 % 100) +
           '/' + entry + '/';
}

// The entry folder, with the folders on the way made when missing.
std::string make_entry_dir(const char *cache_dir, const char *key, const std::string &entry) {
    const std::string dir = entry_dir(cache_dir, key, entry);
    // Every "/" after the cache folder ends one level.
    for (size_t at = strlen(cache_dir) - 1; at != std::string::npos && at < dir.size();
         at = dir.find('/', at + 1)) {
        make_dir(dir.substr(0, at + 1));
    }
    return dir;
}

bool copy_out(const std::string &text, pu_uchar_array *out) {
    // A null out is allowed and counts as success, for callers that do not need the path.
    return out == nullptr || pu_uchar_array_copys0(out, text.c_str());
}

// A key below the prefix as a whole path component.
bool under_prefix(const char *key, const char *prefix, size_t length) {
    if (strncmp(key, prefix, length) != 0) return false;
    // Reading key[length] is valid because the comparison above proved that key has at least that
    // many characters. For the prefix "/a/b", the next character of "/a/bc" is "c", so it is
    // rejected. A prefix that itself ends in "/" has already closed its component, so whatever
    // follows is accepted.
    return key[length] == '\0' || key[length] == '/' || (length > 0 && prefix[length - 1] == '/');
}

// Works in two phases: matching keys and entries are first copied into found and the transaction
// is rolled back, then each is deleted in turn. A key without an entry adds nothing, so removing
// an unknown key succeeds. A failure stops the loop, but the removals before it remain done.
bool remove_keys(pmsd_cacher *cacher, const char *key, bool by_prefix) {
    if (cacher == nullptr || cacher->db == nullptr || key == nullptr) return false;
    pu_mutex_guard guard(&cacher->lock);
    prdb *db = cacher->db;
    std::vector<std::pair<std::string, std::string>> found;
    if (!prdb_begin_type(db, PRDB_TRANSACTION_WRITE)) return false;
    bool ok = true;
    try {
        if (by_prefix) {
            pu_str_array keys;
            pu_str_array_init(&keys);
            ok = prdb_get_keys_by_prefix(db, key, &keys);
            const size_t length = strlen(key);
            for (uint32_t i = 0; ok && i < pu_array_count(&keys.list); ++i) {
                const char *k = pu_str_array_get_pos(&keys, i);
                if (k == nullptr || !under_prefix(k, key, length)) continue;
                std::string entry;
                ok = read_entry(db, k, &entry);
                if (ok && !entry.empty()) found.emplace_back(k, entry);
            }
            pu_str_array_free(&keys);
        } else {
            std::string entry;
            ok = read_entry(db, key, &entry);
            if (ok && !entry.empty()) found.emplace_back(key, entry);
        }
    } catch (...) {
        ok = false;
    }
    prdb_rollback(db);
    if (!ok) return false;
    for (const auto &[k, entry] : found) {
        // The folder goes before its record: if deletion fails, the record still leads to the
        // remaining files and the removal can be repeated. A folder that is already missing is
        // accepted, so that its record can still be cleared.
        if (cacher->cache_dir != nullptr &&
            !empty_dir(entry_dir(cacher->cache_dir, k.c_str(), entry), true) && errno != ENOENT) {
            return false;
        }
        // One transaction per key, so each finished removal is kept even if a later one fails.
        if (!prdb_begin_type(db, PRDB_TRANSACTION_WRITE)) return false;
        if (!prdb_remove(db, k.c_str())) {
            prdb_rollback(db);
            return false;
        }
        if (!prdb_commit(db)) return false;
    }
    return true;
}

}  // namespace

pu_bool pmsd_cacher_init(pmsd_cacher *cacher) {
    if (cacher == nullptr) return false;
    // Zeroing makes both folder fields NULL, which set_dir relies on when it frees the old value.
    memset(cacher, 0, sizeof *cacher);
    return pu_mutex_create(&cacher->lock);
}

// Call only when no operation is running or can still start, since the lock is destroyed first.
void pmsd_cacher_free(pmsd_cacher *cacher) {
    if (cacher == nullptr) return;
    pu_mutex_free(&cacher->lock);
    pu_alloc_free(cacher->cache_dir);
    pu_alloc_free(cacher->temp_dir);
    cacher->cache_dir = nullptr;
    cacher->temp_dir = nullptr;
}

void pmsd_cacher_set_db(pmsd_cacher *cacher, prdb *db) {
    if (cacher != nullptr) cacher->db = db;
}

prdb *pmsd_cacher_get_db(pmsd_cacher *cacher) {
    return cacher != nullptr ? cacher->db : nullptr;
}

pu_bool pmsd_cacher_set_temp_dir(pmsd_cacher *cacher, const char *path) {
    return cacher != nullptr && set_dir(&cacher->temp_dir, path);
}

pu_bool pmsd_cacher_set_cache_dir(pmsd_cacher *cacher, const char *path) {
    if (cacher == nullptr) return false;
    pu_mutex_guard guard(&cacher->lock);
    return set_dir(&cacher->cache_dir, path);
}

pu_bool pmsd_cacher_prepare(pmsd_cacher *cacher) {
    if (cacher == nullptr) return false;
    pu_mutex_guard guard(&cacher->lock);
    // Uses set_dir rather than the public setter, because the lock that setter takes is already
    // held. The default is relative to the working directory.
    if (cacher->cache_dir == nullptr && !set_dir(&cacher->cache_dir, ".cache/")) return false;
    struct stat st {};
    if (stat(cacher->cache_dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
    } else if (!make_dir(cacher->cache_dir)) {
        return false;
    }
    // The temporary folder is optional here, but without one no temporary path can be handed out
    // later.
    if (cacher->temp_dir == nullptr) return true;
    if (stat(cacher->temp_dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
        return empty_dir(cacher->temp_dir, false);
    }
    return make_dir(cacher->temp_dir);
}

// Only a name is made, not the file; the caller creates it and normally passes it to store.
pu_bool pmsd_cacher_get_temp_file_path(pmsd_cacher *cacher, pu_uchar_array *out) {
    if (cacher == nullptr || cacher->temp_dir == nullptr || out == nullptr) return false;
    const std::string uuid = new_uuid_text();
    return !uuid.empty() && copy_out(std::string(cacher->temp_dir) + uuid, out);
}

pu_bool pmsd_cacher_lookup(pmsd_cacher *cacher, const char *key, const char *suffix,
                           pu_uchar_array *out) {
    if (cacher == nullptr || cacher->db == nullptr || key == nullptr || suffix == nullptr) {
        return false;
    }
    pu_mutex_guard guard(&cacher->lock);
    if (cacher->cache_dir == nullptr) return false;
    std::string entry;
    if (!prdb_begin_type(cacher->db, PRDB_TRANSACTION_READ)) return false;
    read_entry(cacher->db, key, &entry);
    // Nothing was written, so a rollback is enough to end the read.
    prdb_rollback(cacher->db);
    if (entry.empty()) return false;
    // This may create the entry's folders when they are missing; the file test below still makes
    // the lookup false.
    const std::string path = make_entry_dir(cacher->cache_dir, key, entry) + suffix;
    return pu_file_is_file(path.c_str()) && copy_out(path, out);
}

pu_bool pmsd_cacher_store(pmsd_cacher *cacher, const char *key, const char *suffix,
                          const char *source_file, pu_uchar_array *out) {
    if (cacher == nullptr || cacher->db == nullptr || key == nullptr || suffix == nullptr ||
        source_file == nullptr || strchr(suffix, '/') != nullptr) {
        return false;
    }
    pu_mutex_guard guard(&cacher->lock);
    if (cacher->cache_dir == nullptr) return false;
    prdb *db = cacher->db;
    std::string entry;
    if (!prdb_begin_type(db, PRDB_TRANSACTION_READ)) return false;
    read_entry(db, key, &entry);
    prdb_rollback(db);
    // An existing entry is reused, so all variants of a key share one folder; a UUID is made only
    // for a key's first file.
    if (entry.empty()) {
        entry = new_uuid_text();
        if (entry.empty() || !prdb_begin_type(db, PRDB_TRANSACTION_WRITE)) return false;
        if (!prdb_set_string(db, key, entry.c_str())) {
            prdb_rollback(db);
            return false;
        }
        if (!prdb_commit(db)) return false;
    }
    const std::string path = make_entry_dir(cacher->cache_dir, key, entry) + suffix;
    // The result is ignored because there is usually no older variant to delete.
    unlink(path.c_str());
    // A rename cannot cross file systems; on failure the source file stays where it was and
    // remains the caller's to delete.
    if (rename(source_file, path.c_str()) != 0) {
        pu_log_wv(kTag, "cannot move %s into the cache as %s: %s", source_file, path.c_str(),
                  strerror(errno));
        return false;
    }
    return copy_out(path, out);
}

pu_bool pmsd_cacher_remove(pmsd_cacher *cacher, const char *key) {
    return remove_keys(cacher, key, false);
}

pu_bool pmsd_cacher_remove_by_prefix(pmsd_cacher *cacher, const char *prefix) {
    return remove_keys(cacher, prefix, true);
}

// cache_dir must already end in "/", as it is used unchanged, and unlike in store a null out is
// refused.
pu_bool pmsd_cacher_make_entry_dir_path(const char *cache_dir, const char *key, const char *entry,
                                        pu_uchar_array *out) {
    if (cache_dir == nullptr || key == nullptr || entry == nullptr || out == nullptr) return false;
    return copy_out(entry_dir(cache_dir, key, entry), out);
}
