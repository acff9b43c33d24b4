// The execution of one download item: the item is read again from its recorder with
// BrowseMetadata (with back-off while the recorder is busy), a resource is chosen and checked
// (move or copy, copy count, write status, DTCP endpoint), the destination file name is made,
// free space and the user's filters are checked, and the resource is downloaded through the
// downloader (or the installed download hook). A failure leaves an error code of the
// reservation manager's table in the execution.
//
// Decisions a reader would not guess:
// - The res URL and the dtcp1host must be the source device's own address (the address its
//   description came from): an item must not make the box fetch from or hand keys to another
//   host (403). A dtcp1port above 65535 is refused.
// - The destination directory, once resolved, must lie inside a shared folder or a record
//   destination (500). The file name never starts with "." (such files are never indexed or
//   removed) and holds no "/" or control characters; a name is taken when anything exists
//   there, directories and dangling links included, and the downloader's rename never
//   replaces a file, which closes the race with another writer.
// - The cancel and active bytes of the download context are atomics: the watcher thread
//   writes them while the executing thread reads them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "automation/ads_filter.h"
#include "automation/ads_rdb.h"
#include "automation/ads_source.h"
#include "automation/ads_sourcetype.h"
#include "automation/ads_task.h"
#include "automation/downloader/downloader.h"
#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"

namespace pemra::dmsp::ads {

// Error codes of an item.
enum reservation_error : uint32_t {
    reservation_error_none = 0,
    reservation_error_no_response = 400,
    reservation_error_no_such_object = 402,
    reservation_error_no_resource = 403,
    reservation_error_destination = 500,
    reservation_error_download = 501,
    reservation_error_no_task = 502,
    reservation_error_free_space = 504,
    reservation_error_copy_count = 505,
    reservation_error_cancelled = 506,
    reservation_error_internal = 507,
    reservation_error_filter = 508,
    reservation_error_write_status = 509,
};

// What a download hook is asked to fetch.
struct download_hook_request {
    std::string dtcp_host;
    uint16_t dtcp_port = 0;
    std::string url;
    uint8_t move = 0;
    std::string destination;
    std::string didl_lite;
    uint64_t size = 0;
};

struct download_context;
// Stands in for the downloader (installed by "ads_add_download_hook"); nonzero on success.
typedef int (*download_hook)(const download_hook_request *request, std::atomic<uint32_t> *status,
                             void *user, download_context *context);

// The state of the running download; one per manager, reused by each execution.
struct download_context {
    std::atomic<uint8_t> active{0};
    std::atomic<uint8_t> cancel{0};
    std::atomic<uint32_t> status{0};
    downloader_options options{};
    download_hook hook = nullptr;
    void *hook_user = nullptr;
    chapter_getter *chapters = nullptr;
};

// The server's own ContentDirectory, for the destination container of a task.
class browser {
public:
    // Shared folders read at most: a box shares a handful.
    static constexpr uint32_t max_shared_folders = 1000;

    virtual ~browser() = default;
    // BrowseMetadata of the object on the own ContentDirectory; true with exactly one object
    // appended to objects (a pu_array of pav_didl_object).
    virtual bool browse_metadata(const std::string &object_id, pu_array *objects);
    // Appends the directory of every shared folder (the children of the folder tree's root
    // that carry one); false when the own ContentDirectory cannot be browsed.
    virtual bool shared_folders(std::vector<std::string> *dirs);

    std::string control_url;
    bool searched = false;
    bool found = false;
};

// The record destinations of the server, as far as the execution needs them.
struct recdstaccessor {
    // The directory of a container class ("DLNA.ORG_AnyContainer"); may be empty.
    std::function<bool(const char *container_class, std::string *dir)> container_dir;
    // The directories in which downloads may land: the shared folders and the record
    // destinations; may be empty (then no destination is accepted).
    std::function<bool(std::vector<std::string> *dirs)> destination_roots;
};

namespace downloader {
// The downloader's callbacks; user is the download context.
void status_handler(downloader_status status, const unsigned char *detail, void *user);
void progress_handler(uint64_t done, uint64_t total, void *user);
}  // namespace downloader

class reservationexr {
public:
    static constexpr uint32_t browse_tries = 10;
    static constexpr const char *any_container = "HARLOK.COM_AnyContainer";
    // Path and name limits of a destination.
    static constexpr size_t max_path_bytes = 4096;
    static constexpr size_t max_name_bytes = 255;
    static constexpr size_t suffix_bytes = 10;  // "-9999.dtcp"

    reservationexr(const rdb::reservation &item, const rdb::task &task, download_context &context,
                   const source_device &source, browser *own_cds, rdb::database &db,
                   const recdstaccessor *recdst, const sourcetypemgr &types, filter &filters);
    ~reservationexr();
    reservationexr(const reservationexr &) = delete;
    reservationexr &operator=(const reservationexr &) = delete;

    // Nonzero on success; 0 with error_code() set otherwise (0 for failures worth a retry).
    int execute();
    // From the watcher thread: stops the back-off wait, the checks and the download.
    void cancel();

    bool read_dtcp_endpoint();
    bool make_destination_path();
    bool check_filter();

    uint32_t error_code() const { return error_code_.load(); }
    void set_error_code(uint32_t code) { error_code_ = code; }
    const rdb::reservation &item() const { return item_; }
    const std::string &destination() const { return destination_; }
    const std::string &dtcp_host() const { return dtcp_host_; }
    uint16_t dtcp_port() const { return dtcp_port_; }
    uint64_t expected_size() const { return size_; }

    // Test hooks: scales the BrowseMetadata back-off waits (percent, 100 by default), and
    // replaces the free-space reading of a directory (NULL restores it).
    static void set_retry_wait_percent(uint32_t percent);
    static void set_free_space_reader(bool (*reader)(const char *dir, uint64_t *available));

private:
    bool browse();
    bool fail(uint32_t code, int line);
    const pav_didl_object *object() const;
    bool check_movability();
    bool check_write_status();
    bool check_free_space();
    bool download();
    bool resolve_directory(std::string *dir);

    rdb::reservation item_;
    rdb::task task_;
    download_context &context_;
    const source_device &source_;
    browser *own_cds_;
    rdb::database &db_;
    const recdstaccessor *recdst_;
    const sourcetypemgr &types_;
    filter &filters_;

    std::atomic<bool> cancel_{false};
    std::atomic<uint32_t> error_code_{0};
    pu_uchar_array result_;
    pu_array objects_;
    const pav_didl_object_property *res_ = nullptr;
    uint8_t move_ = 0;
    std::string destination_, directory_, dtcp_host_;
    uint16_t dtcp_port_ = 0;
    uint64_t size_ = 0;
    util::condition cond_;
};

}  // namespace pemra::dmsp::ads
