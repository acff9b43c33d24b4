// The tag store (see tshr_file_manager.h).
#include "transfer/tag/tshr_file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "av/pav_didl_name.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"

namespace {

// Keeps a recording's tag text in a side file until its content exists, and in the container's
// parameter block from then on. tshr_file_manager_write chooses by the object's first res: with a
// value the text goes through write_container, otherwise the side path is listed and saved before
// the side file is written. When the upload ends, post_upload_handler looks the path up by object
// id, drops the entry, and moves or discards the side file. The list and its file are shared by
// these steps and change under the mutex. tshr_file_manager_start has to run first, because it
// registers the handler.
constexpr const char *kTag = "tshr_file_manager";
constexpr uint32_t kReadPiece = 256;

}  // namespace

struct tshr_file_manager {
    // Set at the end of the first tshr_file_manager_start, so the handler is registered and the
    // cleanup run once per store.
    uint8_t started;
    std::string list_file_path;
    // Guards list and the saving of the list file. lookup and tshr_file_manager_forget take it
    // themselves, so they are called only while the caller does not hold it.
    pu_mutex mutex;
    pu_param list;  // object id -> side file path, in insertion order
};

namespace {

// A null object gives nullptr just as a missing attribute does, so callers test only the result.
const char *attribute(const pav_didl_object *object, const char *name) {
    return object ? pav_didl_object_attribute_array_get_value(object->attributes, name) : nullptr;
}

// The suffix is added to the full name, not put in place of an extension: "/v/a.mp4" gives
// "/v/a.mp4.tshr".
std::string side_path(const char *container) {
    return std::string(container) + TSHR_FILE_MANAGER_SIDE_SUFFIX;
}

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    // Not copyable: two owners would close the same number twice, and the second close could hit a
    // descriptor opened in between.
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    bool close_now() {
        const int fd = fd_;
        // Cleared before the close, so the destructor does not close the number again even when
        // this close fails.
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// The whole content of a regular file, never through a symbolic link, in pieces of 256 bytes.
bool read_regular_file(const std::string &path, pu_uchar_array *out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the S_ISREG check below then
    // rejects it.
    descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    pu_array_truncate(out);
    char piece[kReadPiece];
    for (;;) {
        const ssize_t n = read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return !out->failed;
        // Checked before appending, so out never grows past the limit: a file of exactly 4194304
        // bytes is read, one byte more fails.
        if (out->used + static_cast<uint32_t>(n) > TSHR_FILE_MANAGER_FILE_MAX) {
            pu_log_wv(kTag, "%s is larger than %u bytes; not read", path.c_str(),
                      TSHR_FILE_MANAGER_FILE_MAX);
            return false;
        }
        if (!pu_array_catn(out, piece, static_cast<uint32_t>(n))) return false;
    }
}

// write may take fewer bytes than asked, so the loop goes on with the rest: if 600 of 1000 bytes
// are taken, data moves on by 600 and 400 remain. A result of 0 counts as failure, which keeps the
// loop from spinning.
bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Creates or truncates the file (never through a symbolic link) and writes the bytes; a file
// this call opened is removed again on any failure.
bool write_new_file(const std::string &path, const char *data, size_t length) {
    descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        pu_log_wv(kTag, "cannot open %s for writing: %s", path.c_str(), strerror(errno));
        return false;
    }
    // The order matters: fsync brings out write errors that are still pending, and close_now
    // reports a failing close, which the destructor would ignore. Only after all three does the
    // caller rename or rely on the file.
    if (!write_all(fd.get(), data, length) || fsync(fd.get()) != 0 || !fd.close_now()) {
        pu_log_wv(kTag, "cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(path.c_str());
        return false;
    }
    return true;
}

void remove_file(const std::string &path) {
    // A missing file is no error: a side path is listed before its file is written, so a listed
    // file may never have existed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        pu_log_wv(kTag, "cannot remove %s: %s", path.c_str(), strerror(errno));
}

// Sets the container's "TSHR" entry to the text; a container whose block cannot be read is
// not written.
bool write_container(const char *container, const char *text) {
    cipher_file_context *context = cipher_file_context_global_get_instance();
    pu_param params;
    pu_str_array_init(&params);
    // The whole block is read first and written back with one entry set, so the container's other
    // parameters are carried over.
    bool ok = dmspu_cipher_file_read_params(container, &params, context);
    if (!ok) {
        pu_log_wv(kTag, "cannot read the parameter block of %s", container);
    } else {
        ok = pu_param_set(&params, dmspu_cipher_file_param_name_tshr(), text) &&
             dmspu_cipher_file_write_params(container, &params, context);
        if (!ok) pu_log_wv(kTag, "cannot write the tags into %s", container);
    }
    pu_str_array_free(&params);
    return ok;
}

// The list file's sibling for the next content: ".tmp." and its name, in its directory.
std::string temporary_path(const std::string &path) {
    // The temporary file has to share the directory, since rename works only within one file
    // system. "/a/b/list" gives "/a/b/.tmp.list", and a bare "list" gives ".tmp.list".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".tmp." + path;
    return path.substr(0, slash + 1) + ".tmp." + path.substr(slash + 1);
}

// Under the store's lock.
bool save_list(tshr_file_manager *store) {
    const std::string &path = store->list_file_path;
    if (pu_param_length(&store->list) == 0) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            pu_log_wv(kTag, "cannot remove the list file %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        return true;
    }
    pu_uchar_buffer csv;
    if (!pu_csv_make(&store->list, csv.get())) return false;
    const std::string tmp = temporary_path(path);
    if (!write_new_file(tmp, static_cast<const char *>(csv.get()->data), csv.get()->used))
        return false;
    // rename replaces the old list in one step, so an interrupted save leaves the previous list
    // file intact under its name.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        pu_log_wv(kTag, "cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ends_with(const char *text, const char *suffix) {
    const size_t n = strlen(text), m = strlen(suffix);
    // The length test comes first because n - m is unsigned and would wrap for a text shorter than
    // the suffix: "tshr" has 4 characters against 5 and is refused.
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// Start step 2 and 3, under the lock.
void remove_stale_side_files(tshr_file_manager *store) {
    pu_str_array_truncate(&store->list);
    pu_uchar_buffer text;
    if (!read_regular_file(store->list_file_path, text.get())) {
        if (errno != ENOENT)
            pu_log_wv(kTag, "cannot read the list file %s", store->list_file_path.c_str());
        return;
    }
    // The file is read without a NUL, which pu_csv_split needs. The split yields a flat run of
    // strings, id then path, so an odd count such as 3 means that a pair is broken and no path in
    // it can be relied on.
    if (!pu_uchar_array_cat0(text.get()) || !pu_csv_split(text.str(), &store->list) ||
        pu_array_count(&store->list.list) % 2 != 0) {
        pu_log_wv(kTag, "the list file %s cannot be split; its side files are kept",
                  store->list_file_path.c_str());
        // Drops whatever a failed split left behind, so the store starts with an empty list and
        // later saves do not carry broken pairs on.
        pu_str_array_truncate(&store->list);
        return;
    }
    for (uint32_t i = 0; i < pu_param_length(&store->list); ++i) {
        const char *path = pu_param_get_value(&store->list, static_cast<int32_t>(i));
        if (path == nullptr || !ends_with(path, TSHR_FILE_MANAGER_SIDE_SUFFIX)) {
            pu_log_wv(kTag, "list file %s names \"%s\", which is no side file; kept",
                      store->list_file_path.c_str(), path ? path : "");
            continue;
        }
        pu_log_iv(kTag, "removing %s of an upload that never completed", path);
        remove_file(path);
    }
    // Every entry goes, including those skipped above, so save_list finds the list empty and
    // removes the list file.
    pu_str_array_truncate(&store->list);
    save_list(store);
}

// The side path listed for the id, or "" when none.
std::string lookup(tshr_file_manager *store, const char *id) {
    pu_mutex_guard guard(&store->mutex);
    const char *path = pu_param_get_value_by_name(&store->list, id);
    return path ? path : "";
}

}  // namespace

tshr_file_manager *tshr_file_manager_create(const char *list_file_path) {
    if (list_file_path == nullptr || *list_file_path == '\0') {
        pu_log_e(kTag, "no list file path");
        return nullptr;
    }
    tshr_file_manager *store = new tshr_file_manager{};
    store->list_file_path = list_file_path;
    pu_str_array_init(&store->list);
    if (!pu_mutex_create(&store->mutex)) {
        delete store;
        return nullptr;
    }
    return store;
}

void tshr_file_manager_free(tshr_file_manager *store) {
    if (store == nullptr) return;
    pu_mutex_free(&store->mutex);
    pu_str_array_free(&store->list);
    delete store;
}

pu_bool tshr_file_manager_start(tshr_file_manager *store) {
    if (store == nullptr) return false;
    if (store->started) return true;
    // A failed registration does not stop the start: the cleanup below still runs, and the failure
    // shows only in the result.
    const bool registered = dtcp_transporter_add_post_upload_handler(post_upload_handler, store);
    if (!registered) pu_log_e(kTag, "cannot register the post-upload handler");
    {
        pu_mutex_guard guard(&store->mutex);
        remove_stale_side_files(store);
    }
    store->started = 1;
    return registered;
}

pu_bool tshr_file_manager_read(tshr_file_manager *store, const pav_didl_object *object,
                               pu_uchar_array *text) {
    (void)store;
    const char *container = attribute(object, pav_didl_attribute_name_pemra_file());
    if (container == nullptr) return false;
    pu_param params;
    pu_str_array_init(&params);
    bool found = false;
    if (dmspu_cipher_file_read_params(container, &params,
                                      cipher_file_context_global_get_instance())) {
        const char *value =
            pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_tshr());
        // Copied before params is freed below, since value belongs to it.
        if (value != nullptr) found = pu_uchar_array_copys(text, value);
    }
    pu_str_array_free(&params);
    if (found) return true;
    // Reached when the block cannot be read or has no such entry, as with a pending upload. When
    // both exist, the container's entry wins.
    return read_regular_file(side_path(container), text);
}

pu_bool tshr_file_manager_write(tshr_file_manager *store, const pav_didl_object *object,
                                const char *text) {
    if (store == nullptr || text == nullptr) return false;
    const char *container = attribute(object, pav_didl_attribute_name_pemra_file());
    const pav_didl_object_property *res =
        object ? pav_didl_object_property_array_find(object->properties,
                                                     pav_didl_element_name_res(), 0)
               : nullptr;
    if (container == nullptr || res == nullptr) return false;
    // A res without a value marks content that has not arrived yet.
    if (res->value != nullptr && *res->value != '\0') return write_container(container, text);

    // The upload is pending: the side file holds the document until the content arrives.
    const char *id = attribute(object, pav_didl_attribute_name_id());
    if (id == nullptr) return false;
    const std::string side = side_path(container);
    {
        pu_mutex_guard guard(&store->mutex);
        // Listed and saved before the side file is written: if the process stops in between, the
        // next start still finds the path and removes the file. An id already listed needs no new
        // save, so rewriting the tags touches only the side file.
        if (!pu_param_contains_by_name(&store->list, id)) {
            if (!pu_param_set(&store->list, id, side.c_str())) return false;
            if (!save_list(store)) {
                // Takes the new entry back, so memory does not name a side file that the list file
                // lacks.
                pu_param_remove(&store->list, id);
                return false;
            }
        }
    }
    if (!write_new_file(side, text, strlen(text))) {
        // Takes the lock itself, so it has to stay outside the guarded block above.
        tshr_file_manager_forget(store, id);
        return false;
    }
    return true;
}

pu_bool tshr_file_manager_forget(tshr_file_manager *store, const char *object_id) {
    if (store == nullptr || object_id == nullptr) return false;
    pu_mutex_guard guard(&store->mutex);
    // Nothing was listed, so the list file is already right and is not rewritten.
    if (!pu_param_remove(&store->list, object_id)) return true;
    return save_list(store);
}

pu_bool post_upload_handler(pmsd_file_transporter_upload_event *event, void *user) {
    tshr_file_manager *store = static_cast<tshr_file_manager *>(user);
    if (event == nullptr || store == nullptr) return true;
    const int32_t status = event->result;
    if (status != PMSD_UPLOAD_RESULT_FAILED && status != PMSD_UPLOAD_RESULT_CONTENT) return true;
    pu_log_dv(kTag, "+++ post_upload_handler: Status[%d]", static_cast<int>(status));
    const char *id = attribute(event->object, pav_didl_attribute_name_id());
    const std::string side = id ? lookup(store, id) : "";
    if (side.empty()) {
        pu_log_d(kTag, "--- post_upload_handler");
        return true;
    }
    // side is a copy and stays valid after the entry is gone. From here on this call alone is
    // responsible for the side file.
    tshr_file_manager_forget(store, id);
    if (status == PMSD_UPLOAD_RESULT_FAILED) {
        remove_file(side);
        pu_log_d(kTag, "--- post_upload_handler");
        return true;
    }
    // The content component registers a completed upload under its final name before this
    // handler runs; the object as registered names that file, the target still the temporary one.
    const char *registered = event->out != nullptr
                                 ? attribute(event->out, pav_didl_attribute_name_pemra_file())
                                 : nullptr;
    const char *container = registered != nullptr && *registered != '\0'
                                ? registered
                                : attribute(event->object, pav_didl_attribute_name_pemra_file());
    pu_uchar_buffer text;
    // Stops at the first failing step, so the container is written only with a side file that was
    // read completely.
    const bool moved = container != nullptr && read_regular_file(side, text.get()) &&
                       pu_uchar_array_cat0(text.get()) && write_container(container, text.str());
    // Removed whether or not the move worked: its entry is already dropped, so no later start
    // would find it.
    remove_file(side);
    if (!moved) {
        pu_log_ev(kTag, "!!! post_upload_handler: the tags of %s stay out of %s", id,
                  container ? container : "(no container)");
        return true;
    }
    pu_log_d(kTag, "--- post_upload_handler");
    return true;
}
